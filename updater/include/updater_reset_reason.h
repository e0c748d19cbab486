/*
 * After a failed update on one build, the package services still carry the
 * upgrade as a run-time reason; this takes it away again.
 */
#ifndef UPDATER_RESET_REASON_H
#define UPDATER_RESET_REASON_H

#ifdef __cplusplus
extern "C" {
#endif

/* Removes "zem-upgrade" from the run-time "custom" list of every package
 * service; each failure is logged and the next service still handled. */
void UPDTResetUpgradeReason(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_RESET_REASON_H */
