// What a rename keeps of a file, given to the copy that root makes of it
// where a rename cannot go (another file system): owner and group, the mode
// with its set-id and sticky bits, the extended attributes (ACLs, file
// capabilities, security labels, users' own), and the access and
// modification times. Worked through descriptors and names inside folders
// root opened, never a path, and never through a link.
//
// The bytes decide whether a copy is good: what cannot be read of the rest,
// or what the target file system cannot take, is logged, and the copy goes
// on without it, never wider than its source (a copy that cannot be given
// its owner is root's, without set-id bits; one left without its access
// ACL gives its group only what the ACL gave the group, nothing when the
// ACL cannot be read). An ACL that a copy inherited from the folder it was
// made in is never kept: KeepFd puts the source's in its place, or none;
// KeepAt and MakeNode leave ACLs alone, so their caller makes such entries
// in a folder without a default ACL.
#pragma once

#include <sys/stat.h>

namespace updater_keep_meta {

// Gives the file or folder open at fd what st, the stat of the one open at
// from, holds, with from's extended attributes. The owner goes first, since
// a change of owner clears the set-id bits and a file capability; the times
// go last, once nothing is written to it any more (for a folder, once its
// entries are). shown names it in the log. False only when the copy would
// be left wider than its source.
bool KeepFd(int from, int fd, const struct stat &st, const char *shown);

// The same for name in the folder open at dirFd, never following a link: a
// link keeps its owner and times (it has no mode of its own). Extended
// attributes are reached only through a descriptor, which a link, a FIFO or
// a device node is never opened for: they stay behind.
void KeepAt(int dirFd, const char *name, const struct stat &st);

// Makes name in the folder open at dirFd as the FIFO, device node or socket
// that st describes, the stat of name in the folder open at from, with what
// KeepAt gives; where the source has an access ACL, which stays behind, its
// group bits narrowed as KeepFd narrows them. False for any other type, or
// (ESTALE) when from's name no longer holds that node.
bool MakeNode(int from, int dirFd, const char *name, const struct stat &st);

}  // namespace updater_keep_meta
