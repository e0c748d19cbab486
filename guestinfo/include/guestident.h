/*
 * libguestident: the guest's identity as the host assigned it, and whether
 * the host is ready for an update of the guest. Each identity query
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

/*
 * Whether the host allows this guest to be updated: 0 ready, 1 the host's
 * operating system is too old, 2 the check failed, 3 the host's
 * virtualization package is too old, -1 the guest's build number cannot be
 * read. The updater carries the same function compiled in.
 */
GUESTINFO_API int ORVAUpgradePrepareCallByUpdater(void);

#ifdef __cplusplus
}
#endif

#endif /* GUESTIDENT_H */
