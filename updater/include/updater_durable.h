/*
 * Files that must survive a power cut: a replacement is written under a
 * temporary name beside the target, flushed, renamed over it and its folder
 * flushed, so the target is always either whole-old or whole-new. Used for
 * the boot images, their backup and the update's state.
 *
 * Every file written here is root's, with its source's mode less any set-id,
 * sticky or group/other write bit.
 *
 * Each call opens the target's folder once and works inside it through that
 * descriptor alone (openat, linkat, renameat, fsync). The ...At calls take a
 * folder the caller opened and checked, so that what anyone renames or links
 * at its path after the check changes nothing; their path arguments only
 * name the folder in the log. The same replacement serves a folder others
 * may write: UPDTDirReplaceText and UPDTDirRemoveLeftovers
 * (updater_dir_files.h), whose steps every call here takes too.
 */
#ifndef UPDATER_DURABLE_H
#define UPDATER_DURABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when what lies in szDir outlasts a power cut, 0 when its file system is
 * kept in memory (tmpfs, ramfs) or cannot be examined. Logs nothing. */
int UPDTOutlivesPowerCut(const char *szDir);

/* UPDTOutlivesPowerCut of the file system that holds what fd is open on. */
int UPDTOutlivesPowerCutFd(int fd);

/* Flushes a file's data to the device: 0, or -1 with errno kept from the
 * failing call. Logs nothing. */
int UPDTSyncPath(const char *szPath);

/* Flushes the folder's entries and then its whole file system to the device:
 * 0 or -1, logged. A folder's fsync alone may leave its block in the disk's
 * cache. UPDTDirSync (updater_dir_files.h) for a folder open by descriptor. */
int UPDTSyncDir(const char *szDir);

/* Replaces szDir/szName with a copy of szSource: every read and write checked
 * for its full length, the copy compared with its source before the rename.
 * 0, or -1 with the target unchanged. */
int UPDTReplaceFile(const char *szSource, const char *szDir, const char *szName);

/* UPDTReplaceFile of the file szName (a bare name) in the folder open at
 * dirFd. */
int UPDTReplaceFileAt(const char *szSource, int dirFd, const char *szDir, const char *szName);

/* As UPDTReplaceFile, but where the file system has no room for the copy
 * beside the old file, the old file is removed first and the copy written
 * after it. Only for a caller that holds a whole, verified copy of the old
 * file elsewhere and a state on disk that makes the next run put it back: a
 * cut in between leaves the name missing. 0 or -1. */
int UPDTReplaceFileTight(const char *szSource, const char *szDir, const char *szName);

/* As UPDTReplaceFile, but where the file system has no room for the copy
 * beside the old file, the copy is written over the old file itself, as a
 * plain copy is: the name never goes, but a cut in between leaves the file
 * part old, part new. For a caller whose other copy of the old file would
 * not outlast a power cut, so that removing the old file first could lose
 * it for good. 0 or -1. */
int UPDTReplaceFileOver(const char *szSource, const char *szDir, const char *szName);

/* UPDTReplaceFileTight (tight 1) or UPDTReplaceFileOver (tight 0) from the
 * file open at sourceFd, which szSource names in the log. */
int UPDTReplaceFileFromFd(int sourceFd, const char *szSource, const char *szDir,
                          const char *szName, int tight);

/* Replaces szDir/szName with the cbText bytes of pText: 0 or -1. */
int UPDTReplaceFileText(const char *szDir, const char *szName, const char *pText,
                        unsigned long cbText);

/* Removes szDir/szName and flushes the folder; a missing file counts as
 * removed. 0 or -1. */
int UPDTRemoveFileDurably(const char *szDir, const char *szName);

/* Removes what a cut replacement of szDir/szName left: its temporary name
 * and the second link that held the old file. Nothing else. 0 or -1. */
int UPDTRemoveLeftovers(const char *szDir, const char *szName);

/* Moves szSrcName out of the folder open at srcDirFd to szName in the
 * folder open at dstDirFd, which must be free there (both bare names; the
 * folders' paths szSrcDir and szDstDir name them in the log): the copy is
 * written under ".<szName>.tmp", flushed, read back against the source,
 * given what a rename keeps of the source (owner and group, extended
 * attributes, mode with its set-id bits, access and modification times;
 * what the target cannot take is logged and left out, never leaving the
 * copy wider than its source), flushed again and renamed
 * to szName, never over a file that stands there (errno EEXIST);
 * only once its folder is flushed is the source emptied, removed and its
 * folder flushed. 0, or -1 with the source kept (errno ENOSPC when the copy
 * found no room). */
int UPDTMoveFileAt(int srcDirFd, const char *szSrcDir, const char *szSrcName, int dstDirFd,
                   const char *szDstDir, const char *szName);

/* 1 when both files hold the same bytes, 0 when they differ or one cannot be
 * read. */
int UPDTSameFile(const char *szFirst, const char *szSecond);

/* UPDTSameFile of the file open at first, read from its start. */
int UPDTSameFileFd(int first, const char *szSecond);

/* Copies the whole regular file open at inFd (read from its start, as long
 * as it was when this began) into the new file open at outFd, flushes it and
 * reads it back from the device against its source. szShown names the
 * source in the log. 0, or -1 (logged when the copy does not read back). */
int UPDTCopyFdWhole(int inFd, const char *szShown, int outFd);

/* The CRC-32 and length of a file: 0, or -1 when it cannot be read. */
int UPDTFileSum(const char *szPath, uint32_t *pSum, int64_t *pSize);

/* UPDTFileSum of the file open at fd, read from its start. */
int UPDTFileSumFd(int fd, uint32_t *pSum, int64_t *pSize);

/* Bytes free for root on the file system of szDir, or -1. */
int64_t UPDTRoomFree(const char *szDir);

/* Bytes that a file of cbFile bytes takes on the file system of szDir, its
 * block-map blocks included (a generous count), or -1. */
int64_t UPDTRoomNeeded(const char *szDir, int64_t cbFile);

/* Bytes the file at szPath holds on its device; 0 when it is missing. */
int64_t UPDTRoomHeld(const char *szPath);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_DURABLE_H */
