// One whole line of a small text file that this program wrote itself.
#pragma once

#include <cstdio>
#include <cstring>

namespace updater_text {

// The next line without its newline; false at the end, and for a line longer
// than the buffer or without its newline (a file cut short).
template <size_t N>
bool NextLine(FILE *fp, char (&line)[N]) {
  if (fgets(line, N, fp) == nullptr) return false;
  size_t n = strlen(line);
  if (n == 0 || line[n - 1] != '\n') return false;
  line[n - 1] = '\0';
  return true;
}

}  // namespace updater_text
