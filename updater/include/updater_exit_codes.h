/*
 * The updater's exit codes. The caller reads each one twice: as the
 * process's exit status, and, after a failed update, negated in the last
 * progress record behind the letter of the stage the run reached (P:-21:).
 * The caller acts on the numbers, so none is ever renumbered. One number
 * may stand for failures of different stages; the letter tells them apart.
 * Codes of -1 leave the process with the status 255.
 */
#ifndef UPDATER_EXIT_CODES_H
#define UPDATER_EXIT_CODES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Every code, as X(name, number): the enum below is made from it, and a
 * test holds it against the table in updater/README.md. A number may carry
 * several names; a number not listed is free. Free for a new code now: 4,
 * 11, 14, 17, 18, 22 to 25, 27 to 58, 64 to 254 (255 is -1's status). */
#define UPDT_EXIT_CODES(X) \
  X(UPDT_EXIT_SUCCESS, 0)                /* the job is done; an update ends with R (or S) */ \
  X(UPDT_EXIT_BAD_COMMAND_LINE, -1)      /* bad option or argument; -d outside a network install */ \
  X(UPDT_EXIT_RECOVERY_UNVERIFIED, -1)   /* -a: the recovery copy does not verify */ \
  X(UPDT_EXIT_NO_SAVED_DIR, 1)           /* the working directory cannot be opened to return to */ \
  X(UPDT_EXIT_NO_RETURN, 2)              /* the saved working directory cannot be entered again */ \
  X(UPDT_EXIT_NO_PACKAGE_DIR, 3)         /* the package directory cannot be entered (also -f, -b) */ \
  X(UPDT_EXIT_NOT_MOUNTED, 5)            /* the system partition cannot be mounted at "/tmpRoot" */ \
  X(UPDT_EXIT_SYS_VERSION, 6)            /* the installed system's version unreadable or invalid */ \
  X(UPDT_EXIT_PATCH_VERSION, 7)          /* the package's VERSION missing, unreadable or invalid */ \
  X(UPDT_EXIT_SYS_UNIQUE, 8)             /* the installed system's platform id is unreadable */ \
  X(UPDT_EXIT_PATCH_UNIQUE, 9)           /* the package's platform id is unreadable */ \
  X(UPDT_EXIT_BUILD_ORDER, 10)           /* the package does not go forward in build */ \
  X(UPDT_EXIT_WRONG_MODEL, 12)           /* the package is built for another model */ \
  X(UPDT_EXIT_MAJOR, 13)                 /* a major version of 1 or lower */ \
  X(UPDT_EXIT_NO_BACKUP, 15)             /* the boot images cannot be backed up */ \
  X(UPDT_EXIT_BACKUP_UNUSABLE, 15)       /* the boot backup a cut run left is not whole */ \
  X(UPDT_EXIT_NO_SPACE, 16)              /* not enough space, or it cannot be measured */ \
  X(UPDT_EXIT_NOT_INSTALLED, 16)         /* the boot images cannot be installed */ \
  X(UPDT_EXIT_VOLUME_REFUSED, 16)        /* others may rename root's files on the volume: untouched */ \
  X(UPDT_EXIT_NO_PATCH_INFO, 19)         /* the boot-image table or bootloader script fails */ \
  X(UPDT_EXIT_INTERMEDIATE, 20)          /* the system must first reach an intermediate release */ \
  X(UPDT_EXIT_BOOT_PARTITION, 21)        /* a boot partition cannot be mounted, verified, restored */ \
  X(UPDT_EXIT_STAGING_FAILED, 26)        /* the payloads, or the database dump, cannot be staged */ \
  X(UPDT_EXIT_PRECHECK_HOST_ZEM, 59)     /* -p: the host's operating system is too old */ \
  X(UPDT_EXIT_PRECHECK_HOST_FAILED, 60)  /* -p: the host could not be checked */ \
  X(UPDT_EXIT_MIGRATION_FAILED, 61)      /* the System Migration copy failed on a dual-head system */ \
  X(UPDT_EXIT_PRECHECK_REASON, 62)       /* -p: see "/tmp/customized_reason", or the check failed */ \
  X(UPDT_EXIT_PRECHECK_HOST_PACKAGE, 63) /* -p: the host's virtualization package is too old */

enum {
#define UPDT_EXIT_ENUM(name, number) name = (number),
  UPDT_EXIT_CODES(UPDT_EXIT_ENUM)
#undef UPDT_EXIT_ENUM
};

/* The progress number a bad command line leaves (A:-21:), although the
 * process exits with UPDT_EXIT_BAD_COMMAND_LINE. */
enum { UPDT_PROGRESS_BAD_COMMAND_LINE = -UPDT_EXIT_BOOT_PARTITION };

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_EXIT_CODES_H */
