/*
 * libguestident: the guest's identity as the host assigned it. Each query
 * asks the host once (10 s at most) and copies its text answer into the
 * caller's buffer, cut to size - 1 bytes and terminated. 0 on success, -1 on
 * failure; an empty answer is a failure.
 */
#ifndef GUESTIDENT_H
#define GUESTIDENT_H

#include "guestinfo_api.h"

#ifdef __cplusplus
extern "C" {
#endif

GUESTINFO_API int ORVAGetUUID(char *buf, int size);
GUESTINFO_API int ORVAGetSerialNumber(char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif /* GUESTIDENT_H */
