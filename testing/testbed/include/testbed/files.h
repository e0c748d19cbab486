// Small file helpers for tests that lay fixtures on real file systems.
#pragma once

#include <string>

namespace testbed {

// Writes content to path (replacing it); throws on failure.
void WriteFile(const std::string& path, const std::string& content);

// Writes an executable stand-in program (a script with its #! line) to path,
// making its folder first; throws on failure.
void WriteScript(const std::string& path, const std::string& content);

// The whole content of path, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);

// Makes the folder (and its parents) and mounts a tmpfs of size bytes on it.
void MountTmpfs(const std::string& folder, size_t size);

// True when dir is a mount point in this process's mount namespace.
bool IsMountPoint(const std::string& dir);

// Names in folder that begin with prefix (to find stray temporary files).
int CountEntriesWithPrefix(const std::string& folder, const std::string& prefix);

}  // namespace testbed
