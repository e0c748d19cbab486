/*
 * The flash phase of an update: the package's boot images written onto the
 * second boot partition, checked through its checksum list, retried, then
 * the factory partition. It runs with the package directory as the working
 * directory.
 */
#ifndef UPDATER_FLASH_H
#define UPDATER_FLASH_H

#ifdef __cplusplus
extern "C" {
#endif

/* How the update flow goes on after the phase. The exit code and stage
 * letter of a failure stand in gUpdtState. */
typedef enum UPDT_FLOW_EXIT {
  UPDT_FLOW_GO_ON = 0,      /* the phase is done */
  UPDT_FLOW_STRAIGHT_OUT,   /* back to the saved directory, then the failure tail */
  UPDT_FLOW_ROLLBACK,       /* restore the boot partition from the backup first */
  UPDT_FLOW_FAILURE_TAIL    /* no directory to go back to: the failure tail only */
} UPDT_FLOW_EXIT;

/* Runs the package's bootloader script "uboot_do_upd.sh" when it has one:
 * 0, or -1 when no shell could be started (its own exit code is the
 * script's business). */
int ZARNRedBootUpdCheckAndApply(void);

/* 1 in a group update whose backup would lie in memory (tmpfs, ramfs),
 * which a power cut empties anyway: there a backup that cannot be taken is
 * gone without, and every image is copied over its old file; else 0. */
int UPDTGroupBackupInMemory(void);

/* The flash phase, stage P. */
UPDT_FLOW_EXIT UPDTFlashUpdate(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_FLASH_H */
