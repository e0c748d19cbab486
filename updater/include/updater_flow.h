/*
 * The update itself: analysis (stage A), the boot partitions (P), staging and
 * the System Migration copy (C), then the finished state (R, or S), with the
 * progress record written at each step and the boot partition rolled back
 * when a later stage fails.
 */
#ifndef UPDATER_FLOW_H
#define UPDATER_FLOW_H

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the package the updater was started from (the folder of the
 * updater path of the run settings); returns the exit code, 0 on success. */
int UPDTUpdateFlow(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_FLOW_H */
