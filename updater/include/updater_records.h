/*
 * The version records of an installed system and of an update package, and
 * one row of the boot-image table. Plain structures filled in place by their
 * readers; the caller owns them.
 */
#ifndef UPDATER_RECORDS_H
#define UPDATER_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of an installed system (under "/" or a mounted system partition). */
typedef struct UPDT_SYS_INFO {
  int32_t major;
  int32_t minor;
  int32_t code; /* major * 100 + minor % 100 */
  int32_t build;
  int32_t buildphase;
  char productversion[33];
  char unique[129]; /* the platform id */
  char os_name[9];
} UPDT_SYS_INFO;

/* The version and unpacked sizes (KiB) of an update package. */
typedef struct UPDT_PATCH_INFO {
  char unique[129]; /* the platform id the package is built for */
  char productversion[33];
  int32_t major;
  int32_t minor;
  int32_t buildphase;
  int32_t build;
  int32_t code; /* major * 100 + minor % 100 */
  int64_t extractsize;              /* "hda1.tgz" */
  int64_t packageextractsize;       /* "packages" */
  int64_t indexdbextractsize;       /* "indexdb.txz" */
  int64_t zarnhdpackimgextractsize; /* "zarnhdpack_img.txz" */
} UPDT_PATCH_INFO;

/* One file of the boot partition that an update may replace. */
typedef struct UPDT_BOOT_IMAGE {
  const char *bootName;    /* name on the boot partition and in the backup */
  const char *packageName; /* name in the package directory */
  int32_t start;           /* flash address of the partition */
  int64_t size;            /* bytes the file occupies */
  int32_t partitionSize;   /* bytes */
  int32_t balance;         /* spare erase blocks */
  int32_t delta;           /* erase blocks moved by the size adjustment */
  int in_package;          /* the package directory holds the file */
  int required;            /* an update cannot go on without it */
} UPDT_BOOT_IMAGE;

/* Rows of the boot-image table. */
#define UPDT_BOOT_IMAGE_ROWS 8

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_RECORDS_H */
