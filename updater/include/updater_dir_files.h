/*
 * Files that root writes in a folder others may write (the volume, which a
 * local user may share): every step works on the folder's open descriptor,
 * never on its path again, and on names that hold no link it follows.
 *
 * What stands at a fixed name counts only when it is root's own (as in
 * ylibc_own.h: a regular file of one name, uid 0, no group or other write
 * bit); anything else at a name root must write is moved out of the way, a
 * file or link unlinked, a folder renamed aside to
 * "<name>.untrusted.<random>". szDir is the folder's path for the log only.
 *
 * UPDTDirReplaceText and UPDTDirRemoveLeftovers are the durable replacement
 * of updater_durable.h (and built there), on a folder open by descriptor.
 */
#ifndef UPDATER_DIR_FILES_H
#define UPDATER_DIR_FILES_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the folder szDir (O_RDONLY|O_DIRECTORY|O_CLOEXEC): the descriptor,
 * or -1 with errno kept. Logs nothing. */
int UPDTDirOpen(const char *szDir);

/* Flushes the folder's entries and then its whole file system: 0 or -1,
 * logged. */
int UPDTDirSync(int fdDir, const char *szDir);

/* Moves what stands at szName out of the way; 0 when the name is free. */
int UPDTDirMoveAside(int fdDir, const char *szDir, const char *szName);

/* UPDTDirMoveAside for a name whose bytes nobody reads (a temporary, a
 * second link): root's own regular file of one name, in a folder nobody
 * but root may write, is emptied and flushed before its name goes, so that
 * a power cut cannot leave it whole in the boot check's "lost+found". 0
 * when the name is free, else -1, logged. */
int UPDTDirDiscard(int fdDir, const char *szDir, const char *szName);

/* Readies szName for a file renamed over it: a folder there is moved aside
 * (a rename takes the place of a file or link, never of a folder). 0 or -1. */
int UPDTDirFreeForFile(int fdDir, const char *szDir, const char *szName);

/* Opens szName only when it is root's own regular file (O_NOFOLLOW,
 * O_NONBLOCK and O_CLOEXEC are added). -1 with errno ENOENT when nothing
 * stands there, EPERM when something that is not root's own does. */
int UPDTDirOwnFileOpen(int fdDir, const char *szName, int flags);

/* Makes a new regular file at szName with exactly mode, root's, after
 * moving aside what stood there (as UPDTDirDiscard: the new file starts
 * empty anyway); retried when someone takes the name in between. flags are
 * added to O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC. The descriptor or -1. */
int UPDTDirFileCreate(int fdDir, const char *szDir, const char *szName, int flags, mode_t mode);

/* Replaces szName with the cbText bytes of pText (mode 0644): written as
 * ".<name>.tmp", flushed, the old file held by a second link ".<name>.keep"
 * until the folder that names the new one is on the device; only root's own
 * old file is linked so. A folder at szName is moved aside first. 0 or -1. */
int UPDTDirReplaceText(int fdDir, const char *szDir, const char *szName, const char *pText,
                       size_t cbText);

/* Removes szName and flushes the folder; a missing name counts as removed.
 * 0 or -1. */
int UPDTDirRemove(int fdDir, const char *szDir, const char *szName);

/* Removes what a cut UPDTDirReplaceText of szName left (".<name>.tmp",
 * ".<name>.keep", as UPDTDirDiscard); a folder at either is moved aside.
 * Nothing else. 0 or -1. */
int UPDTDirRemoveLeftovers(int fdDir, const char *szDir, const char *szName);

/* Renames szFrom in fdFrom to a free name in fdTo, never over anything that
 * stands there (RENAME_NOREPLACE) and never through a link: szBase when it
 * is free, else "<szBase>.<16 random hex digits>", a name nobody can hold
 * beforehand. szOut (cbOut bytes) gets the name taken. 0, or -1 with errno
 * kept (nothing renamed). */
int UPDTDirRenameToFree(int fdFrom, const char *szFrom, int fdTo, const char *szBase, char *szOut,
                        size_t cbOut);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_DIR_FILES_H */
