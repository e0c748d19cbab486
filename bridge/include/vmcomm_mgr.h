/*
 * Start-up shared by both channel daemons: detach, lock memory, refuse to
 * run twice, prepare the channel's folder and files, reset the queues.
 * The reset empties root's own queues and makes again any other. A start
 * whose reset fails returns -1 with the reset left pending: the daemon then
 * finishes it with VMCommQueuesRetry from its loop, or waits for it with
 * VMCommQueuesAwait. The failure is logged when it begins and then about
 * once every YLIBC_RETRY_LOG_SHOW_EVERY_MS, whatever its cause, the core
 * library's lines of each try included (ylibc_retry_log.h); the end of it
 * in one line.
 */
#ifndef VMCOMM_MGR_H
#define VMCOMM_MGR_H

/* The wait before the first retry of a failed queue reset; each wait after
 * it is twice the last, up to the cap. */
#define VMCOMM_QUEUES_FIRST_RETRY_MS 50
#define VMCOMM_QUEUES_RETRY_CAP_MS 5000

#ifdef __cplusplus
extern "C" {
#endif

int VMCommDaemonize(const char *pidFile);
int VMCommCommonInit(const char *pidFile);
int VMCommDaemonInit(const char *pidFile);
int VMCommInterfaceInit(const char *pidFile);

/* 1 while the start's queue reset has yet to succeed, else 0. */
int VMCommQueuesPending(void);
/* Tries the pending reset again when its wait (VMCOMM_QUEUES_FIRST_RETRY_MS,
 * doubling to VMCOMM_QUEUES_RETRY_CAP_MS) is over; never waits. 0 when no
 * reset is pending any more, -1 while it is. */
int VMCommQueuesRetry(void);
/* Waits and tries until the pending reset succeeds; 0. */
int VMCommQueuesAwait(void);

#ifdef __cplusplus
}
#endif

#endif /* VMCOMM_MGR_H */
