// What a rename keeps of a file, given to the copy that root makes of it
// where a rename cannot go (another file system): owner and group, the mode
// with its set-id and sticky bits, and the access and modification times.
// Worked through descriptors and names inside folders root opened, never a
// path, and never through a link.
#pragma once

#include <sys/stat.h>

namespace updater_keep_meta {

// Gives the file or folder open at fd what st holds. The owner goes first,
// since a change of owner clears the set-id bits; the times go last, once
// nothing is written to it any more (for a folder, once its entries are).
bool KeepFd(int fd, const struct stat &st);

// The same for name in the folder open at dirFd, never following a link: a
// link keeps its owner and times (it has no mode of its own).
bool KeepAt(int dirFd, const char *name, const struct stat &st);

// Makes name in the folder open at dirFd as the FIFO, device node or socket
// that st describes, with what st holds; false for any other type.
bool MakeNode(int dirFd, const char *name, const struct stat &st);

}  // namespace updater_keep_meta
