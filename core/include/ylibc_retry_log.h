/*
 * The log of a retry episode: an operation that fails and is tried again
 * until it succeeds or its caller gives up, such as the channel daemons'
 * queue reset or the take of the boot lock's semaphore. A local user can
 * keep such an operation failing for as long as they like, so a line for
 * every try would fill the log day and night.
 *
 * While an episode is open, its tries are shown only now and then: the
 * first, and then the first try that begins YLIBC_RETRY_LOG_SHOW_EVERY_MS or
 * more after the last shown one (on the monotonic clock). A shown try logs
 * each kind of line once, lines being of one kind when they share their
 * format, whatever the values in them; another line of a kind already
 * logged, and every line of a try that is not shown, is held back and
 * counted. The next shown try that logs anything begins with one line that
 * says how many lines were held back; a try that succeeds logs nothing of
 * the episode. The lines of the core library that come from each try (an
 * object of another user removed at a key, a key taken again and again)
 * follow these rules; the caller logs its own lines of a failed try only
 * when YLIBCRetryLogFailed says so.
 *
 * One episode at a time per process: beginning one ends any other. Outside
 * an episode every line is logged as it comes.
 */
#ifndef YLIBC_RETRY_LOG_H
#define YLIBC_RETRY_LOG_H

#include "zarncore_api.h"

/* The least time between two shown tries of an episode. */
#define YLIBC_RETRY_LOG_SHOW_EVERY_MS 60000

#ifdef __cplusplus
extern "C" {
#endif

/* Opens an episode; its first try will be shown. */
ZARNCORE_API void YLIBCRetryLogBegin(void);

/* Called as each try begins. */
ZARNCORE_API void YLIBCRetryLogTry(void);

/* Called when the try failed: 1 when the try is shown (the count of what
 * was held back is then logged), and the caller logs its lines of the try;
 * 0 when it holds them back. Outside an episode 1. errno is kept. */
ZARNCORE_API int YLIBCRetryLogFailed(void);

/* Closes the episode; what was held back since the last shown try is not
 * reported. errno is kept. */
ZARNCORE_API void YLIBCRetryLogEnd(void);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_RETRY_LOG_H */
