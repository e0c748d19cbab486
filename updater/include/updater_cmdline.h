/*
 * The updater's command line: the run settings it fills, the order in which
 * the modes are chosen, and the exit code of the run.
 */
#ifndef UPDATER_CMDLINE_H
#define UPDATER_CMDLINE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the options, runs the one job they choose and returns the process's
 * exit code (updater_exit_codes.h). */
int UPDTMain(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_CMDLINE_H */
