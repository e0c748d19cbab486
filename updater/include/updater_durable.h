/*
 * Files that must survive a power cut: a replacement is written under a
 * temporary name beside the target, flushed, renamed over it and its folder
 * flushed, so the target is always either whole-old or whole-new. Used for
 * the boot images, their backup and the update's state.
 */
#ifndef UPDATER_DURABLE_H
#define UPDATER_DURABLE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Flushes a file's data, or a folder's entries, to the device: 0, or -1
 * with errno kept from the failing call. Logs nothing. */
int UPDTSyncPath(const char *szPath);

/* Flushes the folder's entries to the device: 0 or -1, logged. */
int UPDTSyncDir(const char *szDir);

/* Replaces szDir/szName with a copy of szSource (its mode kept): every read
 * and write checked for its full length, the copy compared with its source
 * before the rename. 0, or -1 with the target unchanged. */
int UPDTReplaceFile(const char *szSource, const char *szDir, const char *szName);

/* Replaces szDir/szName with the cbText bytes of pText: 0 or -1. */
int UPDTReplaceFileText(const char *szDir, const char *szName, const char *pText,
                        unsigned long cbText);

/* Removes szDir/szName and flushes the folder; a missing file counts as
 * removed. 0 or -1. */
int UPDTRemoveFileDurably(const char *szDir, const char *szName);

/* 1 when both files hold the same bytes, 0 when they differ or one cannot be
 * read. */
int UPDTSameFile(const char *szFirst, const char *szSecond);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_DURABLE_H */
