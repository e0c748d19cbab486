// What the two channel daemons share about a file-system freeze. Both live
// in "/run", which is never frozen and where only root creates files:
//  - the freeze lock: freeze and thaw commands run one at a time under it
//    (a thaw never waits for it), and the bridge takes it shared while it
//    sweeps, so no freeze starts in the middle of a sweep;
//  - the freeze mark: present from before the first file system is frozen
//    until after the last one is thawed, whatever the freeze's reason, so
//    nobody writes to a file system that may be frozen.
#pragma once

namespace freeze_hold {

constexpr char kLockPath[] = "/run/.orva.freeze.lock";
constexpr char kMarkPath[] = "/run/.orva.freeze.held";

// Whether fd is a regular file owned by root, of one name: in a folder where
// others may create files, only such a file is one that a freeze made.
bool IsRootsFile(int fd);

// Opens the lock file, creating it: a regular file of root's, never reached
// through a link. A descriptor, or -1 with errno set.
int OpenLock();

// True while a freeze may be held.
bool Held();

// Sets or clears the mark; false with errno set when that failed.
bool SetHeld();
bool ClearHeld();

}  // namespace freeze_hold
