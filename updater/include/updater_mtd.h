/*
 * Flash (MTD) partitions: the lookups and the partition-size adjustment of
 * the eight-partition flash device "/dev/mtd0", and its formatting through
 * the driver.
 */
#ifndef UPDATER_MTD_H
#define UPDATER_MTD_H

#include <stdint.h>

#include "updater_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One 256-byte flash directory entry; only these fields are read. */
typedef struct UPDT_FIS_ENTRY {
  char name[16];
  uint32_t flash_base;
  uint32_t reserved1;
  uint32_t size;
  uint32_t reserved2;
  uint32_t data_length;
  uint8_t rest[256 - 36];
} UPDT_FIS_ENTRY;

/* Erase-block size shared by the flash operations. */
extern int gEraseBlockSize;

/* Index of the first entry named szName (any case), or -1. */
int GetIdxByName(const char *szName, const UPDT_FIS_ENTRY *pEntries, int count);
/* 1 for the partitions never moved or resized, else 0. */
int UPDTIsSkipPartition(const char *szName);
/* Moves erase blocks into rows with a negative balance: 0, or -1. */
int ErrUPDTAdjustPartitionSize(UPDT_BOOT_IMAGE *pRows, int count);
/* Formats "/dev/mtd0" and partitions it into eight sizes in erase blocks. */
int UPDTMSysFormat(const int32_t *pSizes, int count);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_MTD_H */
