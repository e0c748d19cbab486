// Replacing a file as a whole: the new content goes to a temporary file beside
// the target, which is flushed, synced, given its owner and mode, closed and
// then renamed over the target. Readers see the old file or the new one,
// never a half-written one, and a link or special file planted at the target
// is replaced rather than written through.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace zarncore {

// Mode of a file created the ordinary way: 0666 less the process's umask.
mode_t DefaultFileMode();

// Flushes the folder that holds path to the disk, so that a rename into it
// outlasts a power cut. File systems that cannot sync a folder count as done.
bool SyncFolderOf(const std::string &path);

class ReplacementFile {
 public:
  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile &) = delete;
  ReplacementFile &operator=(const ReplacementFile &) = delete;
  // Removes the temporary file unless Commit put it in place.
  ~ReplacementFile();

  // Makes "<target>.XXXXXX" beside target. Records 0x0900 on failure.
  bool Create(const char *target);

  FILE *Stream() const { return fp_; }

  // Puts the written content in place. With owner, the new file takes its
  // owner and group first (a change of owner clears set-id bits, so the mode
  // comes afterwards). Records 0x0B00 for a failed write, flush, sync, owner,
  // mode or close, 0x2800 for a failed rename; a folder that cannot be
  // synced afterwards is a failed write.
  bool Commit(const struct stat *owner, mode_t mode);

 private:
  std::string target_;
  std::string temp_;
  FILE *fp_ = nullptr;
  bool placed_ = false;
};

}  // namespace zarncore
