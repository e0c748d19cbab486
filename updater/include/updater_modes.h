/*
 * The two check modes of the updater that look at another system than the
 * running one: the disk's system during a network install (-d) and the
 * recovery copy under another root (-a).
 */
#ifndef UPDATER_MODES_H
#define UPDATER_MODES_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the package in szPackageDir may go onto the disk's system (also when
 * the disk holds no readable system), UPDT_EXIT_NOT_MOUNTED when the system
 * partition cannot be mounted, else the code of the version reader or of the
 * version gate (updater_exit_codes.h). */
int UPDTNetworkInstallCheck(const char *szPackageDir);

/* 0 when "<szRoot>/.zarn/patch" verifies against its checksum list, else
 * UPDT_EXIT_RECOVERY_UNVERIFIED. */
int UPDTRecoveryCheck(const char *szRoot);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_MODES_H */
