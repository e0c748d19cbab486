// Reading a text stream line by line, each line with its "\n", of any length.
// The reader owns the stream and closes it.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zarncore {

class LineReader {
 public:
  explicit LineReader(FILE *fp) : fp_(fp) {}
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;
  ~LineReader() {
    free(buf_);
    if (fp_ != nullptr) fclose(fp_);
  }

  bool IsOpen() const { return fp_ != nullptr; }

  // The next line, or false at the end of the file or on a read error.
  bool Next(std::string_view *line) {
    ssize_t n = getline(&buf_, &cap_, fp_);
    if (n < 0) return false;
    *line = std::string_view(buf_, static_cast<size_t>(n));
    return true;
  }

  // Whether the reading stopped on an error rather than at the end: a file
  // read only in part must not pass for a complete one.
  bool Failed() const { return ferror(fp_) != 0; }

 private:
  FILE *fp_;
  char *buf_ = nullptr;
  size_t cap_ = 0;
};

}  // namespace zarncore
