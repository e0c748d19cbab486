/*
 * Objects that root makes at fixed names in places others can reach: a
 * folder others can write ("/tmp") or the System V key space.
 *
 * What stands at such a name counts only when it is root's own: a regular
 * file of one name (never a symbolic link, and never a second hard link to a
 * file of root's, which anyone who can read it may make where the kernel
 * allows) or a real folder, owned by uid 0, with no write bit for group or
 * others; an IPC object whose owner and creator are uid 0 and whose
 * permissions give nothing beyond the owner's. Anything else is moved out of
 * the way (a file or link unlinked, which leaves the file a second name
 * leads to as it is; a folder renamed aside to "<name>.untrusted.<random>")
 * and the object made afresh with O_EXCL, mkdir or IPC_EXCL, so a local user
 * can at most delay root, never steer it.
 */
#ifndef YLIBC_OWN_H
#define YLIBC_OWN_H

#include <sys/ipc.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when *pSt is root's own object of the given type (S_IFREG, S_IFDIR); a
 * file with more than one link is not. */
ZARNCORE_API int YLIBCOwnStatIsRoots(const struct stat *pSt, mode_t type);

/* What stands at szPath, without following a link: 1 root's own object of
 * the type, 0 nothing, -1 something else (left in place) or a failure. */
ZARNCORE_API int YLIBCOwnCheck(const char *szPath, mode_t type);

/* Moves whatever stands at szPath out of the way; 0 when the name is free. */
ZARNCORE_API int YLIBCOwnMoveAside(const char *szPath);

/* Removes what stands at szPath unless it is root's own object of the type;
 * 1 root's own stands, 0 the name is free, -1 failure. */
ZARNCORE_API int YLIBCOwnClaim(const char *szPath, mode_t type);

/* Opens root's own folder at szPath (O_DIRECTORY|O_NOFOLLOW), making it with
 * mode when missing or when what stood there was not root's own. Set fresh
 * to refuse an existing folder of root's (errno EEXIST): the caller then
 * knows the folder is new. The descriptor (close-on-exec) or -1. */
ZARNCORE_API int YLIBCOwnDirOpen(const char *szPath, mode_t mode, int fresh);

/* Creates a new regular file at szPath with exactly mode, after removing
 * what stood there; retried when someone else creates the name in between.
 * flags are added to O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC (say O_WRONLY).
 * The descriptor or -1. */
ZARNCORE_API int YLIBCOwnFileCreate(const char *szPath, int flags, mode_t mode);

/* Opens an existing file at szPath only when it is root's own regular file
 * (O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC are added; O_NONBLOCK is cleared again).
 * -1 with errno ENOENT when nothing stands there, EPERM when something that
 * is not root's own does. */
ZARNCORE_API int YLIBCOwnFileOpen(const char *szPath, int flags);

/* The queue with key, root's own: made with IPC_EXCL and mode (at most 0600),
 * or the existing one when root's own; another's is removed and made again.
 * The queue id or -1. */
ZARNCORE_API int YLIBCOwnMsgQueue(int key, int mode);

/* As YLIBCOwnMsgQueue for a semaphore set of nsems, except that a set whose
 * owner and creator are root is always root's: one open to others is
 * narrowed to mode (IPC_SET), never removed, since a root process may hold
 * it. *pCreated (may be NULL) is set to 1 when the set is new and must be
 * given its values (with semop, where a later user must tell a set never
 * given them by its sem_otime of 0: SETVAL leaves that time). To replace
 * another's set it may fork a short-lived child that creates root's while
 * the caller removes theirs; the call reaps it before it returns, but a
 * caller that reaps with waitpid(-1) or a SIGCHLD handler meanwhile may see
 * it end. */
ZARNCORE_API int YLIBCOwnSemSet(int key, int nsems, int mode, int *pCreated);

/* 1 when the IPC object's permissions are root's own. */
ZARNCORE_API int YLIBCOwnIpcPermIsRoots(const struct ipc_perm *pPerm);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_OWN_H */
