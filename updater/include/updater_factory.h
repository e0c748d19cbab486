/*
 * The factory partition ("/dev/zarnboot1"): whether the running model needs
 * its images verified after an update, the verification itself, and the
 * firmware step, which this platform skips.
 */
#ifndef UPDATER_FACTORY_H
#define UPDATER_FACTORY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the need mask; a value above 1 asks for the whole partition, a
 * negative one means the need could not be determined. */
enum { UPDT_FACTORY_NEED_GRUB = 0x1 };

/* The need mask of the running model (0 for every model of this platform). */
int UPDTFactoryUpgradeNeeded(void);

/* Verifies the checksum lists the mask names on the factory partition
 * mounted at "/tmp/bootmnt": 0, or -1. */
int ZARNFactoryVerifyPatch(int needMask);

/* Verifies the factory partition as its model needs, up to 5 attempts: 0;
 * UPDT_EXIT_BOOT_PARTITION (updater_exit_codes.h) when it could not be
 * mounted or verified (*pFailedGroup 1 when a group update's verification
 * failed); or the negative mask when no need could be determined. The partition is always released on return. */
int UPDTFactoryUpgrade(int *pFailedGroup);

int UPDTSkipBiosUpgrade(void);
int UPDTSkipBiosUpgrade2(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_FACTORY_H */
