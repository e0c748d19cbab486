/*
 * The updater's process-wide values: the run settings, which the command line
 * fills before anything else runs and every other module reads, and the run
 * state of the update flow. One thread, no lock; a forked child sees a copy.
 */
#ifndef UPDATER_SETTINGS_H
#define UPDATER_SETTINGS_H

#include "updater_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UPDT_SETTINGS {
  char szVolume[32];       /* receives the staged system and "zarnb@ckup"; "/volume1" */
  char szLanguage[8];      /* language directory of the localized texts; "enu" */
  char szUpdaterPath[1024]; /* argv[0], kept for the pre-update check */
  char szRecoveryRoot[32]; /* root of the recovery copy to check */
  char szPackageDir[256];  /* absolute path once the flow has entered it */
  int isGroup;             /* -g: group update */
  int isSmallUpdate;       /* -r: boot images only */
  int isDecompress;        /* -x: always unpack the system archive */
  int isFinalLetterS;      /* -s: a finished run reports S instead of R */
  int isMigration;         /* -i: System Migration copy in a small update too */
  int isPreCheck;          /* -p */
  int isPreHook;           /* -k pre */
  int isPostHook;          /* -k post */
  int isRecoveryCheck;     /* -a */
  int isNetworkCheck;      /* -d */
  int isNetworkInstall;    /* "/initrd" is missing: running from the installer */
  int isEmmcBoot;          /* platform key "support_emmc_boot" */
  int isX86;               /* boot images go to the second boot partition */
} UPDT_SETTINGS;

typedef struct UPDT_RUN_STATE {
  int fdSavedDir;           /* "." at the start of the flow; -1 until opened */
  UPDT_PATCH_INFO patch;    /* filled by the analysis */
  int isBootUntouched;      /* nothing on the boot partition to roll back */
  char stage;               /* 'A', 'P', 'C', then 'R' or 'S' */
  int exitCode;             /* 0 until a failure sets it */
  UPDT_BOOT_IMAGE bootImages[UPDT_BOOT_IMAGE_ROWS]; /* working copy of the table */
  int bootImageCount;
  int isPackageDirResolved; /* szPackageDir holds the absolute path */
  int fdPackageDir;         /* the package folder as first entered and checked; -1 until then */
} UPDT_RUN_STATE;

extern UPDT_SETTINGS gUpdtSettings;
extern UPDT_RUN_STATE gUpdtState;

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_SETTINGS_H */
