/*
 * Disks and storage spaces: the internal disks by port, each disk's serial
 * number, the storage spaces with the volume each holds, and the disks each
 * space lies on. Lists of names are the core library's string lists, which
 * every caller links; records come as linked lists that the matching free
 * function releases.
 */
#ifndef ZARNSTORAGECORE_H
#define ZARNSTORAGECORE_H

#include "zarnplatform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct YLIBSZLIST YLIBSZLIST; /* the core library's string list */

#define ZARN_DISK_PORT_INTERNAL 1 /* disks on the system's own ports */

#define ZARN_DISK_NAME_SIZE 32   /* a kernel block-device name and its NUL */
#define ZARN_SPACE_ID_SIZE 64    /* a space identifier and its NUL */
#define ZARN_SPACE_PATH_SIZE 256 /* a reference path and its NUL */

/* Which disks DiskInfoEnum lists: those on the port type pPortType refers
 * to; a NULL filter or pointer lists every disk. */
typedef struct _disk_filter_ {
  const int *pPortType;
} DISK_FILTER;

typedef struct _disk_info_ {
  char szName[ZARN_DISK_NAME_SIZE]; /* "sata1", "sdb", as under /sys/block */
} DISK_INFO;

typedef struct _disk_info_list_ {
  DISK_INFO disk;
  struct _disk_info_list_ *pNext;
} DISK_INFO_LIST;

typedef struct _space_info_ {
  char szIdentifier[ZARN_SPACE_ID_SIZE];      /* the space's own name */
  char szReferencePath[ZARN_SPACE_PATH_SIZE]; /* the path of its volume, "/volume1" */
  struct _space_info_ *pNext;
} SPACE_INFO;

/* Pushes the names of the disks on portType onto *ppList. 0 or -1. */
ZARNPLATFORM_API int ZARNDiskPortEnum(int portType, YLIBSZLIST **ppList);

/* The disks that pass the filter, in port order, as a new list in *ppHead
 * (NULL when there is none). Their number, or -1 with *ppHead NULL. */
ZARNPLATFORM_API int DiskInfoEnum(const DISK_FILTER *pFilter, DISK_INFO_LIST **ppHead);
ZARNPLATFORM_API void DiskInfoEnumFree(DISK_INFO_LIST *pHead);

/* The serial number of disk szDisk into szSerial (cbSerial bytes with the
 * NUL). 0, or -1 when the disk has none or it does not fit. */
ZARNPLATFORM_API int DiskSerialGet(const char *szDisk, char *szSerial, int cbSerial);

/* Every storage space as a new list in *ppHead (NULL when there is none).
 * flags is reserved (callers pass 1). Their number, or -1 with *ppHead NULL. */
ZARNPLATFORM_API int ZARNSpaceInfoEnum(int flags, SPACE_INFO **ppHead);

/* Pushes the names of the disks that pSpace lies on onto *ppList. Their
 * number, or -1. */
ZARNPLATFORM_API int ZARNSpaceDiskEnum(const SPACE_INFO *pSpace, YLIBSZLIST **ppList);

ZARNPLATFORM_API void ZARNSpaceInfoFree(SPACE_INFO *pHead);

#ifdef __cplusplus
}
#endif

#endif /* ZARNSTORAGECORE_H */
