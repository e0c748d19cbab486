/*
 * What staging moves out of the package folder onto the volume, recorded on
 * the volume before each move is made: "<volume>/ZarnUpgrade.moved". A
 * moved payload may be the package's only copy, so a run that failed or was
 * cut moves it back before anything else, and nothing that the record names
 * is ever deleted.
 *
 * The record is text, replaced atomically:
 *   zarnmoved 1
 *   <package folder>
 *   <name in the package> <staged name on the volume> [<owner>]   one per move
 *   end
 * where <owner> is the user id that owned the payload when it left the
 * package, written only when that was neither root nor the package folder's
 * owner (a record without it, an older one too, means one of those).
 *
 * A payload that cannot go back stays off its staged name, for the next
 * boot installs what it finds there: "<staged name>.kept" (".kept.<n>" when
 * that is taken) beside it. While its package folder stands the record names
 * it there; once that folder is gone, or the record would block another
 * package's staging, the record lets go of it and the log says where it is.
 *
 * A record that cannot be read is acted on in no way: it leaves its name
 * for "ZarnUpgrade.moved.kept" (or the random name beside it) the first time
 * it is read, with one line that says where, and what it named stays where
 * it lies.
 */
#ifndef UPDATER_MOVES_H
#define UPDATER_MOVES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Moves szPackageDir/szName to <volume>/szStaged, recorded first: 0 or -1
 * (nothing moved). */
int UPDTMoveOut(const char *szPackageDir, const char *szName, const char *szStaged);

/* Moves back what the record names, this run's moves or those of a run that
 * was cut, and drops the record; a move that cannot be undone is kept off
 * its staged name, and stays in the record while its package folder stands
 * and is this run's. What stands at a staged name but is neither root's
 * (a folder, or a file of one name) nor its owner's (the one the record
 * names, else the package folder's) is not the payload: renamed aside whole to "<staged>.untrusted" (or a random
 * name beside it), and the record lets go of it. 0 when nothing is left
 * moved, -1 otherwise. */
int UPDTMovesUndo(void);

/* 1 when szStagedPath is a payload the record names (not to be deleted). */
int UPDTMovesHolds(const char *szStagedPath);

/* Moves <volume>/szStaged, which no record names, to szPackageDir/szName
 * when that name is free: 0 or -1 (it stays). */
int UPDTMovesGiveBack(const char *szStaged, const char *szPackageDir, const char *szName);

/* Moves <volume>/szStaged, which no record names, off its staged name to
 * the kept name beside it, logged "kept <path> as <path>: <szWhy>": 0 with
 * that name in szKept (cbKept bytes; NULL for none), or -1 (it stays). */
int UPDTMovesSetAside(const char *szStaged, const char *szWhy, char *szKept, size_t cbKept);

/* The update ended well: what was moved stays staged, the record goes. */
void UPDTMovesDone(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_MOVES_H */
