/*
 * Start-up shared by both channel daemons: detach, lock memory, refuse to
 * run twice, prepare the channel's folder and files, reset the queues.
 * The reset empties root's own queues and makes again any other; it is
 * tried until it succeeds, so -1 comes only from the steps before it.
 */
#ifndef VMCOMM_MGR_H
#define VMCOMM_MGR_H

#ifdef __cplusplus
extern "C" {
#endif

int VMCommDaemonize(const char *pidFile);
int VMCommCommonInit(const char *pidFile);
int VMCommDaemonInit(const char *pidFile);
int VMCommInterfaceInit(const char *pidFile);

#ifdef __cplusplus
}
#endif

#endif /* VMCOMM_MGR_H */
