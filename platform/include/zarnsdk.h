/* The system's boot progress. */
#ifndef ZARNSDK_H
#define ZARNSDK_H

#include "zarnplatform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Boot step 4: the system is up and its network addresses are final. */
#define ZARN_BOOT_STEP_DONE 4

/* The current boot step, or -1 when it cannot be told. */
ZARNPLATFORM_API int ZARNSystemGetBootStep(void);

#ifdef __cplusplus
}
#endif

#endif /* ZARNSDK_H */
