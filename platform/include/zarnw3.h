/*
 * The web server's settings: its HTTP and HTTPS ports and whether plain HTTP
 * is redirected to HTTPS, read through a handle that the caller releases.
 */
#ifndef ZARNW3_H
#define ZARNW3_H

#include "zarnplatform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZARNW3_ZEM ZARNW3_ZEM;

/* A handle on the current settings, or NULL when they cannot be read.
 * flags is reserved; callers pass 0. */
ZARNPLATFORM_API ZARNW3_ZEM *ZARNW3_ZEM_Initialize(int flags);
/* The ports, or -1 for a NULL handle. */
ZARNPLATFORM_API int ZARNW3_ZEM_Get_HTTPPort(const ZARNW3_ZEM *pHandle);
ZARNPLATFORM_API int ZARNW3_ZEM_Get_HTTPSPort(const ZARNW3_ZEM *pHandle);
/* Non-zero when plain HTTP is redirected to HTTPS; 0 for a NULL handle. */
ZARNPLATFORM_API int ZARNW3_ZEM_ForceSSL_IsEnabled(const ZARNW3_ZEM *pHandle);
/* Frees the handle; NULL is allowed. */
ZARNPLATFORM_API void ZARNW3_ZEM_Release(ZARNW3_ZEM *pHandle);

#ifdef __cplusplus
}
#endif

#endif /* ZARNW3_H */
