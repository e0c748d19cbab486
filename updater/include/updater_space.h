/*
 * The analysis of an update package before anything is written: its version
 * file, room on the system partition for the unpacked system, the version
 * gate, the model, room on a data volume on older systems, and in a network
 * install the system found on the disk.
 */
#ifndef UPDATER_SPACE_H
#define UPDATER_SPACE_H

#include <stdint.h>

#include "updater_exit_codes.h"
#include "updater_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the package may be applied, else the updater's exit code
 * (updater_exit_codes.h): UPDT_EXIT_NOT_MOUNTED, UPDT_EXIT_WRONG_MODEL,
 * UPDT_EXIT_NO_SPACE, or those of the version readers and the version gate,
 * passed on. Clears and fills *patch, which the update flow uses afterwards. */
int CheckPackageSize(int networkInstall, UPDT_PATCH_INFO *patch);

/* 1 when the system partition holds cKiBUnpacked plus 10240 KiB, else 0. */
int UPDTCheckSysPartitionSize(int64_t cKiBUnpacked);

/* 1 when the partition table of "/dev/sda" lets the system partition grow,
 * given the sector count of its first partition, else 0. */
int UPDTIsSysPartitionResizable(uint64_t cSectorsPart1);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_SPACE_H */
