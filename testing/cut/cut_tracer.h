// Runs a program and every process it starts under ptrace, reports the
// system calls that change files (and the semaphore operations of the boot
// lock), and kills the whole tree with SIGKILL at the call a rule picks.
// The traced program runs its own code path unchanged: no preload, no hook.
// Sleeps are skipped, so that a five-second settle wait costs nothing.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace cut {

enum class SysKind { kData, kTruncate, kCreate, kRename, kUnlink, kMkdir, kSync, kLock };

struct SysEvent {
  pid_t pid = 0;
  const char *name = "";  // "write", "renameat2", ...
  SysKind kind = SysKind::kData;
  bool exit = false;      // the call's return, else its entry
  std::string path;       // the file worked on (descriptors resolved), "" for sync()
  std::string path2;      // the new name of a rename
  std::string data;       // the first bytes a write() or pwrite64() passes
  int semOp = 0;          // the first operation of a semop()
};

// Returns true to cut the tree at this event (before the call at an entry,
// right after it at an exit).
using CutRule = std::function<bool(const SysEvent &)>;

struct TraceResult {
  int status = -1;  // exit status of the program, or 128 + signal
  bool cut = false;
  SysEvent at;      // where it was cut
};

// Starts argv[0] with argv, standard output and error to outPath, and
// traces it and all its descendants until they have ended or been cut.
TraceResult TraceRun(const std::vector<std::string> &argv, const std::string &outPath,
                     const CutRule &rule);

}  // namespace cut
