/*
 * Platform probes on "/etc.defaults/zarninfo.conf": 1 or 0, never a failure
 * (an unreadable file or a missing key answers 0). All but
 * YLIBCInfoKeyIsYes read the file once per process and keep the answer.
 */
#ifndef YLIBC_PROBE_H
#define YLIBC_PROBE_H

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

ZARNCORE_API int YLIBCIsTESK(void);
ZARNCORE_API int YLIBCIsOrva(void);
ZARNCORE_API int YLIBCIsKelvasport(void);
ZARNCORE_API int YLIBCIsSupportRaid(void);
ZARNCORE_API int YLIBCIsSupportUart2(void);
/* Whether the value of key is "yes", ignoring ASCII case; not cached. */
ZARNCORE_API int YLIBCInfoKeyIsYes(const char *key);
/* Also kept for the rest of the boot in "/tmp/.dualhead" or "/tmp/.not.dualhead". */
ZARNCORE_API int YLIBCSupportDualHead(void);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_PROBE_H */
