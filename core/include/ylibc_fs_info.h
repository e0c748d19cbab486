/*
 * Mounted file systems: what is mounted at a mount point and how full it is,
 * the room left under any path, and the list of mount points. All of it is
 * read from the kernel's mount table "/proc/mounts" and from statfs.
 */
#ifndef YLIBC_FS_INFO_H
#define YLIBC_FS_INFO_H

#include <stdint.h>

#include "ylibc_list.h"
#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Values of FS_INFO.fsType. */
typedef enum FS_TYPE_CODE {
  FS_TYPE_FAT = 0,
  FS_TYPE_EXT3 = 1, /* ext2 and ext3, and tmpfs */
  FS_TYPE_EXT4 = 2,
  FS_TYPE_BTRFS = 3,
  FS_TYPE_NTFS = 5,
  FS_TYPE_CIFS = 6,
  FS_TYPE_HFSPLUS = 7,
  FS_TYPE_ISO9660 = 8,
  FS_TYPE_UDF = 9,
  FS_TYPE_GLUSTERFS = 10,
  FS_TYPE_UBIFS = 11,
  FS_TYPE_GVFS = 12,
  FS_TYPE_AUFS = 13,
  FS_TYPE_NFS = 14,
  FS_TYPE_EXFAT = 18,
  FS_TYPE_ZARNRVLTVFS = 20
} FS_TYPE_CODE;

/* Values of FS_INFO.access. */
enum { FS_ACCESS_RW = 1, FS_ACCESS_RO = 2 };

/* One mounted file system; allocated by FSInfoGetAll, freed with FSInfoFree. */
typedef struct FS_INFO {
  char szMountPoint[256];
  char szDevice[256];  /* the mounted device or source */
  uint64_t cbAvail;    /* bytes free to unprivileged users */
  uint64_t cbTotal;    /* bytes of the file system */
  int access;          /* FS_ACCESS_* */
  int fsType;          /* FS_TYPE_CODE */
  uint64_t cInodeFree;
  uint64_t cInodeTotal;
} FS_INFO;

/* Bits of FS_PATH_FILTER.flags; 0 accepts any mount. */
enum { FS_PATH_FILTER_RW = 0x1, FS_PATH_FILTER_RO = 0x2 };

typedef struct FS_PATH_FILTER {
  const char *szPrefix; /* NULL = any mount point */
  int flags;
} FS_PATH_FILTER;

/* One record per list item in *prgpFSInfo (NULL where the item is not a
 * typed mount point). The number of records, or -1 with *prgpFSInfo NULL. */
ZARNCORE_API int FSInfoGetAll(YLIBSZLIST *pList, FS_INFO ***prgpFSInfo);
/* The record of one mount point: 1 found, 0 not mounted or typed, -1 failure. */
ZARNCORE_API int FSInfoGet(const char *szMountPoint, FS_INFO **ppFSInfo);
ZARNCORE_API void FSInfoFree(FS_INFO *pFSInfo);

/* Bytes free to unprivileged users under szPath; 0 also on failure. */
ZARNCORE_API uint64_t ZARNFSGetFSAvailSize(const char *szPath);

/* Appends the accepted mount points, in mount-table order; 0 or -1. */
ZARNCORE_API int ZARNFSPathEnum(FS_PATH_FILTER *pFilter, YLIBSZLIST **ppList);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_FS_INFO_H */
