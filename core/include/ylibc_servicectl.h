/*
 * Stopping and starting a system service through the service-control tool
 * "/usr/zarn/sbin/zarnservicectl", run as "zarnservicectl --stop <job>" or
 * "zarnservicectl --start <job>". The call returns when the tool has
 * finished: 0 when it exited with 0, -1 when it failed, was killed, or did
 * not finish within 20 seconds (it is then killed).
 */
#ifndef YLIBC_SERVICECTL_H
#define YLIBC_SERVICECTL_H

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

ZARNCORE_API int YLIBServicectlJobStop(const char *job);
ZARNCORE_API int YLIBServicectlJobStart(const char *job);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_SERVICECTL_H */
