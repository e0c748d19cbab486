// Paths joined from a folder and a name. A path that does not fit is
// refused, never cut: a cut path names another file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace updater_path {

// "dir/name" in out; false when it does not fit.
template <size_t N>
bool Join(char (&out)[N], const char *dir, const char *name) {
  int n = snprintf(out, N, "%s/%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < N;
}

// "dir/name" in a buffer of its own, for a path that is shown in the log
// whole even when it is longer than a reader of it takes (cbLimit, at most
// N): such a path, and one that does not fit, is cut.
template <size_t N>
struct Path {
  char text[N] = {};
  bool cut = false;
  Path(const char *dir, const char *name, size_t cbLimit = N) {
    int n = snprintf(text, N, "%s/%s", dir, name);
    cut = n < 0 || static_cast<size_t>(n) >= std::min(cbLimit, N);
  }
  // The path, or an empty one (which no read finds) when it was cut.
  const char *ForReading() const { return cut ? "" : text; }
};

// The name's final component, for a name that holds a subfolder.
inline const char *Leaf(const char *name) {
  const char *slash = strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

}  // namespace updater_path
