/*
 * The updater's shared operations: writing an image into an existing target
 * (a file or a flash partition) and reading it back, block by block, with one
 * progress figure for the whole job in stage P; and running a shell command
 * and judging its exit code, unmounting, mounting the system partition,
 * clearing what a failed update staged on the volume, removing a file from
 * the second boot partition and verifying a folder against its checksum list.
 */
#ifndef UPDATER_H
#define UPDATER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UPDT_COPY_JOB {
  uint64_t bytesDone;
  uint64_t bytesTotal; /* 0: no progress record is written */
} UPDT_COPY_JOB;

extern UPDT_COPY_JOB gUpdtCopyJob;

/* Copies source over the start of target, which must exist: 0 or -1. */
int UPDTCopyFile(const char *source, const char *target, int64_t expectedSize, size_t blockSize);
/* 0 when second holds what first holds (second may be longer), else -1. */
int UPDTVerifyFile(const char *first, const char *second, int64_t expectedSize, size_t blockSize);

/* Runs szCommand through the shell: 0 when its exit code is 0, else -1.
 * A command ended by a signal has the exit code 0. */
int UPDTExecute(const char *szCommand);

/* Unmounts szMountPoint (forced in a network install, else with everything
 * below it): the exit code byte, 255 when no shell was started. */
int UPDTUmount(const char *szMountPoint);

/* Mounts szDevice at "/tmpRoot": 0 (also when it is already there), or the
 * non-zero exit code of the failing command (-1 for a command that would not
 * fit its buffer). */
int UPDTMountRootPartition(const char *szDevice);

/* Removes the payloads staged on the volume; failures are logged only. */
void UPDTRemoveUpgradeFiles(void);

/* Removes szFile from the second boot partition under the boot lock: 0 when
 * removed or absent, -1 when the partition could not be mounted or no shell
 * was started, the positive wait status when the remove command failed. */
int UPDTRemoveBootFile(const char *szFile);

/* 0 when szFolder's checksum list verifies, else -1. */
int ZARNBootVerifyPatch(const char *szFolder);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_H */
