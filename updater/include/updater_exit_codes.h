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

enum {
  UPDT_EXIT_SUCCESS = 0,                /* the job is done; an update ends with R (or S) */
  UPDT_EXIT_BAD_COMMAND_LINE = -1,      /* bad option or argument; -d outside a network install */
  UPDT_EXIT_RECOVERY_UNVERIFIED = -1,   /* -a: the recovery copy does not verify */
  UPDT_EXIT_NO_SAVED_DIR = 1,           /* the working directory cannot be opened to return to */
  UPDT_EXIT_NO_RETURN = 2,              /* the saved working directory cannot be entered again */
  UPDT_EXIT_NO_PACKAGE_DIR = 3,         /* the package directory cannot be entered (also -f, -b) */
  UPDT_EXIT_NOT_MOUNTED = 5,            /* the system partition cannot be mounted at "/tmpRoot" */
  UPDT_EXIT_SYS_VERSION = 6,            /* the installed system's version unreadable or invalid */
  UPDT_EXIT_PATCH_VERSION = 7,          /* the package's VERSION missing, unreadable or invalid */
  UPDT_EXIT_SYS_UNIQUE = 8,             /* the installed system's platform id is unreadable */
  UPDT_EXIT_PATCH_UNIQUE = 9,           /* the package's platform id is unreadable */
  UPDT_EXIT_BUILD_ORDER = 10,           /* the package does not go forward in build */
  UPDT_EXIT_WRONG_MODEL = 12,           /* the package is built for another model */
  UPDT_EXIT_MAJOR = 13,                 /* a major version of 1 or lower */
  UPDT_EXIT_NO_BACKUP = 15,             /* the boot images cannot be backed up */
  UPDT_EXIT_BACKUP_UNUSABLE = 15,       /* the boot backup a cut run left is not whole */
  UPDT_EXIT_NO_SPACE = 16,              /* not enough space, or it cannot be measured */
  UPDT_EXIT_NOT_INSTALLED = 16,         /* the boot images cannot be installed */
  UPDT_EXIT_VOLUME_REFUSED = 16,        /* others may rename root's files on the volume: untouched */
  UPDT_EXIT_NO_PATCH_INFO = 19,         /* the boot-image table or bootloader script fails */
  UPDT_EXIT_INTERMEDIATE = 20,          /* the system must first reach an intermediate release */
  UPDT_EXIT_BOOT_PARTITION = 21,        /* a boot partition cannot be mounted, verified, restored */
  UPDT_EXIT_STAGING_FAILED = 26,        /* the payloads, or the database dump, cannot be staged */
  UPDT_EXIT_PRECHECK_HOST_ZEM = 59,     /* -p: the host's operating system is too old */
  UPDT_EXIT_PRECHECK_HOST_FAILED = 60,  /* -p: the host could not be checked */
  UPDT_EXIT_MIGRATION_FAILED = 61,      /* the System Migration copy failed on a dual-head system */
  UPDT_EXIT_PRECHECK_REASON = 62,       /* -p: see "/tmp/customized_reason", or the check failed */
  UPDT_EXIT_PRECHECK_HOST_PACKAGE = 63  /* -p: the host's virtualization package is too old */
};

/* The progress number a bad command line leaves (A:-21:), although the
 * process exits with UPDT_EXIT_BAD_COMMAND_LINE. */
enum { UPDT_PROGRESS_BAD_COMMAND_LINE = -UPDT_EXIT_BOOT_PARTITION };

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_EXIT_CODES_H */
