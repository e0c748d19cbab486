// One line of "/proc/self/mountinfo", read for the file systems it names.
#pragma once

#include <string>
#include <string_view>

namespace cmdd {

struct MountInfoEntry {
  long mountId = 0;        // the mount's own id, as statx reports it for a descriptor
  std::string superBlock;  // "major:minor": one per mounted file system
  std::string mountPoint;  // decoded
};

// The longest text field taken; a longer one makes the line unusable rather
// than name a different path.
constexpr size_t kMountTextMax = 4095;

// Parses one line (without its newline): mount id, parent id, major:minor,
// root, mount point, options, optional fields up to "-", type and source.
// The kernel writes blanks, tabs, newlines and backslashes in paths as
// octal escapes ("\040"), which are decoded. False when a field is missing
// or malformed, the root or mount point is empty, or a decoded text is too
// long or holds a NUL.
bool ParseMountInfoLine(std::string_view line, MountInfoEntry *entry);

}  // namespace cmdd
