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
 *   <name in the package> <staged name on the volume>   one line per move
 *   end
 */
#ifndef UPDATER_MOVES_H
#define UPDATER_MOVES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Moves szPackageDir/szName to <volume>/szStaged, recorded first: 0 or -1
 * (nothing moved). */
int UPDTMoveOut(const char *szPackageDir, const char *szName, const char *szStaged);

/* Moves back what the record names, this run's moves or those of a run that
 * was cut, and drops the record; a move that cannot be undone stays in it.
 * 0 when nothing is left moved, -1 otherwise. */
int UPDTMovesUndo(void);

/* 1 when szStagedPath is a payload the record names (not to be deleted). */
int UPDTMovesHolds(const char *szStagedPath);

/* The update ended well: what was moved stays staged, the record goes. */
void UPDTMovesDone(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_MOVES_H */
