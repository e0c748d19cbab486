/*
 * libhostquery: the CPU description and the cluster id of the guest, asked
 * of the host on the virtual-machine edition and found locally (the
 * processor table, the cloud metadata service) on the cloud edition.
 * Every function returns 0 on success and -1 on failure.
 */
#ifndef HOSTQUERY_H
#define HOSTQUERY_H

#include "guestinfo_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the CPU description buffer, its NUL included. */
#define HOSTQUERY_CPUINFO_SIZE 128

/*
 * Stores a newly allocated, zeroed buffer of HOSTQUERY_CPUINFO_SIZE bytes in
 * *cpuInfo before anything else; the caller frees it on success and on
 * failure alike (it is NULL only when that allocation failed). On success it
 * holds the description and *vcpuNum the number of virtual CPUs; on failure
 * it stays empty and *vcpuNum is not written.
 */
GUESTINFO_API int ORVAGetCPUInfo(char **cpuInfo, int *vcpuNum);

/* The cluster id, cut to size - 1 bytes and terminated. */
GUESTINFO_API int ORVAGetClusterID(char *buf, int size);

/*
 * The project id and the instance uuid from the cloud metadata service, each
 * cut to its buffer's size - 1 bytes and terminated. Neither buffer is
 * written unless both members were found.
 */
GUESTINFO_API int TESKGetSupportInfo(char *projectId, int projectIdSize, char *uuid,
                                     int uuidSize);

/*
 * One HTTP GET of url (10 s for the whole transfer); the body, read as text
 * up to its first NUL, cut to size - 1 bytes and terminated, goes to out.
 * The HTTP status is not examined.
 */
GUESTINFO_API int curlGetString(const char *url, char *out, int size);

#ifdef __cplusplus
}
#endif

#endif /* HOSTQUERY_H */
