/*
 * The updater standing in for the system's reboot command: a reboot becomes
 * a power cycle, with the hardware armed to power on again a minute or two
 * after the power-off.
 */
#ifndef UPDATER_REBOOT_H
#define UPDATER_REBOOT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The updater of the current folder becomes "/sbin/reboot": 0, -1, or the
 * exit code of the copy that failed. */
int UPDTReplaceRebootBinaries(void);
/* Puts the saved reboot command back: 0, -1, or the exit code of the link
 * command that failed. */
int UPDTRestoreRebootBinaries(void);
/* Started as "reboot": arms the power-on and powers off, 0; another name: 1;
 * NULL: UPDT_EXIT_BAD_COMMAND_LINE (updater_exit_codes.h). */
int UPDTRebootMain(const char *szProgramPath);
/* Lets the event daemon end and arms the next power-on: 0 or -1. */
int UPDTRebootPrepare(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_REBOOT_H */
