/*
 * The files through which the updater's caller follows a run: the progress
 * record "/tmp/update.progress", the message file "/tmp/update.message" and
 * the update log "/var/log/zarnupdate.log".
 */
#ifndef UPDATER_STATUS_H
#define UPDATER_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes text at the start of path under an exclusive lock, without
 * truncating: 0, -1 (no file), -2 (no lock), -3 (write failed). */
int UPDTWriteStatusFile(const char *path, const char *text, int retry);

/* The record "%c:%d:      " with the value held to at most 100. */
int UPDTSetProgress(char stage, int value);

/* As UPDTSetProgress, for the run's first record and its last, which must
 * reach the caller whoever holds the lock: without the lock the record
 * replaces the file (a new one renamed over it), and when even that fails
 * the file is removed, so that no record of an earlier run stands for this
 * one. 0 when the record stands. */
int UPDTSetProgressSure(char stage, int value);

/* Writes key="value" (no newline; cut to 1023 characters) over the start
 * of the message file "/tmp/update.message", in place under its lock
 * (UPDTWriteStatusFile): the file is not truncated, so the tail of a longer
 * earlier text stays behind it. UPDTWriteStatusFile's results; -1 also for a
 * NULL key or value. */
int UPDTSetMessage(const char *key, const char *value);

/* Stores text under "extramsg" in the message file as a key="value" line. */
int UPDTSetExtraMessage(const char *text);

/* Appends one time-stamped line to the update log. */
void UPDTLog(const char *message);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_STATUS_H */
