/* Shutting the system down or restarting it. */
#ifndef ZARNPOWEROFF_H
#define ZARNPOWEROFF_H

#include "zarnplatform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZARN_POWEROFF_SHUTDOWN 0
#define ZARN_POWEROFF_REBOOT 1

/* Starts the shutdown (mode 0) or the restart (mode 1); flags is reserved
 * (0). 0 when it was started, -1 otherwise. */
ZARNPLATFORM_API int ZARNPowerOffSystemInit(int mode, int flags);

#ifdef __cplusplus
}
#endif

#endif /* ZARNPOWEROFF_H */
