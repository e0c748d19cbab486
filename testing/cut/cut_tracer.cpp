#include "cut_tracer.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

namespace cut {
namespace {

// The kernel's record of PTRACE_GET_SYSCALL_INFO; its own header clashes
// with the C library's ptrace header.
struct SyscallInfo {
  uint8_t op;
  uint8_t pad[3];
  uint32_t arch;
  uint64_t instructionPointer;
  uint64_t stackPointer;
  union {
    struct {
      uint64_t nr;
      uint64_t args[6];
    } entry;
    struct {
      int64_t rval;
      uint8_t isError;
    } exit;
    struct {
      uint64_t nr;
      uint64_t args[6];
      uint32_t retData;
    } seccomp;
  };
};
constexpr uint8_t kInfoExit = 2;
constexpr uint8_t kInfoSeccomp = 3;
constexpr size_t kDataBytes = 64;

// Where a call keeps what it works on: the argument index of a path (with
// the one before it its folder descriptor when dirArg), of a descriptor,
// of the rename target and of the written bytes; -1 for none.
struct Call {
  long nr;
  const char *name;
  SysKind kind;
  int path, dir, fd, path2, dir2, data, flags;
};

constexpr Call kCalls[] = {
    {SYS_write, "write", SysKind::kData, -1, -1, 0, -1, -1, 1, -1},
    {SYS_pwrite64, "pwrite64", SysKind::kData, -1, -1, 0, -1, -1, 1, -1},
    {SYS_writev, "writev", SysKind::kData, -1, -1, 0, -1, -1, -1, -1},
    {SYS_pwritev, "pwritev", SysKind::kData, -1, -1, 0, -1, -1, -1, -1},
    {SYS_pwritev2, "pwritev2", SysKind::kData, -1, -1, 0, -1, -1, -1, -1},
    {SYS_copy_file_range, "copy_file_range", SysKind::kData, -1, -1, 2, -1, -1, -1, -1},
    {SYS_sendfile, "sendfile", SysKind::kData, -1, -1, 0, -1, -1, -1, -1},
    {SYS_fallocate, "fallocate", SysKind::kData, -1, -1, 0, -1, -1, -1, -1},
    {SYS_ftruncate, "ftruncate", SysKind::kTruncate, -1, -1, 0, -1, -1, -1, -1},
    {SYS_truncate, "truncate", SysKind::kTruncate, 0, -1, -1, -1, -1, -1, -1},
    {SYS_open, "open", SysKind::kCreate, 0, -1, -1, -1, -1, -1, 1},
    {SYS_openat, "openat", SysKind::kCreate, 1, 0, -1, -1, -1, -1, 2},
    {SYS_creat, "creat", SysKind::kCreate, 0, -1, -1, -1, -1, -1, -1},
    {SYS_rename, "rename", SysKind::kRename, 0, -1, -1, 1, -1, -1, -1},
    {SYS_renameat, "renameat", SysKind::kRename, 1, 0, -1, 3, 2, -1, -1},
    {SYS_renameat2, "renameat2", SysKind::kRename, 1, 0, -1, 3, 2, -1, -1},
    {SYS_link, "link", SysKind::kRename, 0, -1, -1, 1, -1, -1, -1},
    {SYS_linkat, "linkat", SysKind::kRename, 1, 0, -1, 3, 2, -1, -1},
    {SYS_unlink, "unlink", SysKind::kUnlink, 0, -1, -1, -1, -1, -1, -1},
    {SYS_unlinkat, "unlinkat", SysKind::kUnlink, 1, 0, -1, -1, -1, -1, -1},
    {SYS_rmdir, "rmdir", SysKind::kUnlink, 0, -1, -1, -1, -1, -1, -1},
    {SYS_mkdir, "mkdir", SysKind::kMkdir, 0, -1, -1, -1, -1, -1, -1},
    {SYS_mkdirat, "mkdirat", SysKind::kMkdir, 1, 0, -1, -1, -1, -1, -1},
    {SYS_fsync, "fsync", SysKind::kSync, -1, -1, 0, -1, -1, -1, -1},
    {SYS_fdatasync, "fdatasync", SysKind::kSync, -1, -1, 0, -1, -1, -1, -1},
    {SYS_syncfs, "syncfs", SysKind::kSync, -1, -1, 0, -1, -1, -1, -1},
    {SYS_sync, "sync", SysKind::kSync, -1, -1, -1, -1, -1, -1, -1},
    {SYS_sync_file_range, "sync_file_range", SysKind::kSync, -1, -1, 0, -1, -1, -1, -1},
    {SYS_semop, "semop", SysKind::kLock, -1, -1, -1, -1, -1, -1, -1},
    {SYS_semtimedop, "semtimedop", SysKind::kLock, -1, -1, -1, -1, -1, -1, -1},
};

const Call *FindCall(uint64_t nr) {
  for (const Call &c : kCalls) {
    if (static_cast<uint64_t>(c.nr) == nr) return &c;
  }
  return nullptr;
}

bool IsSleep(uint64_t nr) { return nr == SYS_nanosleep || nr == SYS_clock_nanosleep; }

// Up to max bytes of the tracee's memory at addr, read a page at a time so
// that a string near the end of a mapping is still found.
std::string ReadMemory(pid_t pid, uint64_t addr, size_t max, bool toNul) {
  std::string out;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  while (out.size() < max) {
    char buf[4096];
    size_t room = page - (addr % page);
    size_t want = std::min({room, sizeof buf, max - out.size()});
    iovec local{buf, want};
    iovec remote{reinterpret_cast<void *>(addr), want};
    ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got <= 0) break;
    std::string chunk(buf, static_cast<size_t>(got));
    size_t nul = toNul ? chunk.find('\0') : std::string::npos;
    if (nul != std::string::npos) return out + chunk.substr(0, nul);
    out += chunk;
    addr += static_cast<uint64_t>(got);
  }
  return out;
}

std::string Link(const std::string &path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::string FdPath(pid_t pid, int fd) {
  if (fd == AT_FDCWD) return Link("/proc/" + std::to_string(pid) + "/cwd");
  return Link("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
}

std::string PathArg(pid_t pid, const uint64_t *args, int pathArg, int dirArg) {
  std::string path = ReadMemory(pid, args[pathArg], PATH_MAX, true);
  if (!path.empty() && path[0] == '/') return std::filesystem::path(path).lexically_normal();
  int dir = dirArg < 0 ? AT_FDCWD : static_cast<int>(args[dirArg]);
  return (std::filesystem::path(FdPath(pid, dir)) / path).lexically_normal();
}

// The event of a call's entry; false for calls that change nothing (an
// open that neither creates nor truncates).
bool Describe(pid_t pid, const Call &call, const uint64_t *args, SysEvent *ev) {
  if (call.flags >= 0) {
    int flags = static_cast<int>(args[call.flags]);
    if ((flags & (O_CREAT | O_TRUNC)) == 0) return false;
  }
  ev->pid = pid;
  ev->name = call.name;
  ev->kind = call.kind;
  if (call.path >= 0) ev->path = PathArg(pid, args, call.path, call.dir);
  if (call.fd >= 0) ev->path = FdPath(pid, static_cast<int>(args[call.fd]));
  if (call.path2 >= 0) ev->path2 = PathArg(pid, args, call.path2, call.dir2);
  if (call.data >= 0) ev->data = ReadMemory(pid, args[call.data], std::min<uint64_t>(args[2], kDataBytes), false);
  if (call.kind == SysKind::kLock) {
    sembuf op{};
    std::string raw = ReadMemory(pid, args[1], sizeof op, false);
    if (raw.size() == sizeof op) ev->semOp = reinterpret_cast<const sembuf *>(raw.data())->sem_op;
  }
  return true;
}

// Skips a sleep at its seccomp stop: the call becomes invalid and returns 0.
void SkipSleep(pid_t pid) {
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return;
  regs.orig_rax = static_cast<unsigned long long>(-1);
  regs.rax = 0;
  ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
}

// Only the calls of the table and the sleeps stop the tree; everything else
// (the loader's thousands of calls in every child) runs at full speed.
void FilterCalls() {
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  std::vector<uint32_t> nrs = {SYS_nanosleep, SYS_clock_nanosleep};
  for (const Call &c : kCalls) nrs.push_back(static_cast<uint32_t>(c.nr));
  for (size_t i = 0; i < nrs.size(); ++i) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nrs[i],
                            static_cast<uint8_t>(nrs.size() - i), 0));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) _exit(126);
}

[[noreturn]] void StartTraced(const std::vector<std::string> &argv, const std::string &outPath) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  // LeakSanitizer stops the world at exit with ptrace of its own, which a
  // traced program cannot: a sanitizer build of the program checks without it.
  const char *asan = getenv("ASAN_OPTIONS");
  std::string options = std::string(asan == nullptr ? "" : asan) + ":detect_leaks=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
  ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  FilterCalls();
  raise(SIGSTOP);
  execv(args[0], args.data());
  _exit(127);
}

class Tracer {
 public:
  explicit Tracer(const CutRule &rule) : rule_(rule) {}

  TraceResult Run(const std::vector<std::string> &argv, const std::string &outPath) {
    root_ = fork();
    if (root_ == 0) StartTraced(argv, outPath);
    int st = 0;
    if (root_ < 0 || waitpid(root_, &st, 0) != root_ || !WIFSTOPPED(st)) return result_;
    long opts = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESECCOMP |
                PTRACE_O_EXITKILL;
    ptrace(PTRACE_SETOPTIONS, root_, nullptr, opts);
    live_.insert(root_);
    Resume(root_, 0);
    Loop();
    return result_;
  }

 private:
  // A process whose reported call has not returned yet runs to its exit
  // stop; all others run to their next filtered call.
  void Resume(pid_t pid, int sig) {
    ptrace(pending_.count(pid) != 0 ? PTRACE_SYSCALL : PTRACE_CONT, pid, nullptr, sig);
  }

  void Loop() {
    while (!live_.empty()) {
      int st = 0;
      pid_t pid = waitpid(-1, &st, __WALL);
      if (pid < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (WIFEXITED(st) || WIFSIGNALED(st)) {
        Ended(pid, st);
        continue;
      }
      if (!WIFSTOPPED(st)) continue;
      live_.insert(pid);
      int sig = WSTOPSIG(st);
      int event = st >> 16;
      if (sig == (SIGTRAP | 0x80) || (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP)) {
        if (!Syscall(pid)) return KillAll();
        Resume(pid, 0);
      } else if (sig == SIGTRAP) {
        Adopt(pid, event);
        Resume(pid, 0);
      } else if (sig == SIGSTOP && started_.insert(pid).second) {
        Resume(pid, 0);  // a new child's first stop
      } else {
        Resume(pid, sig);
      }
    }
  }

  // A child announced by its parent's fork event is part of the tree even
  // before its own first stop comes in.
  void Adopt(pid_t pid, int event) {
    if (event != PTRACE_EVENT_FORK && event != PTRACE_EVENT_VFORK && event != PTRACE_EVENT_CLONE) {
      return;
    }
    unsigned long child = 0;
    if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child) == 0) live_.insert(static_cast<pid_t>(child));
  }

  void Ended(pid_t pid, int st) {
    live_.erase(pid);
    pending_.erase(pid);
    if (pid != root_) return;
    result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // One stop at a filtered call (its entry) or at the exit of a reported
  // one; false when the rule cuts here.
  bool Syscall(pid_t pid) {
    SyscallInfo info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return true;
    if (info.op == kInfoSeccomp) {
      pending_.erase(pid);
      if (IsSleep(info.seccomp.nr)) {
        SkipSleep(pid);
        return true;
      }
      const Call *call = FindCall(info.seccomp.nr);
      SysEvent ev;
      if (call == nullptr || !Describe(pid, *call, info.seccomp.args, &ev)) return true;
      pending_[pid] = ev;
      return Offer(ev);
    }
    if (info.op != kInfoExit) return true;  // the entry stop after the seccomp one
    auto it = pending_.find(pid);
    if (it == pending_.end()) return true;
    SysEvent ev = it->second;
    pending_.erase(it);
    ev.exit = true;
    return Offer(ev);
  }

  bool Offer(const SysEvent &ev) {
    if (!rule_(ev)) return true;
    result_.cut = true;
    result_.at = ev;
    return false;
  }

  // Every process of the tree dies at once; the loop then reaps them.
  void KillAll() {
    for (pid_t pid : live_) kill(pid, SIGKILL);
    while (!live_.empty()) {
      int st = 0;
      pid_t pid = waitpid(-1, &st, __WALL);
      if (pid < 0) break;
      if (WIFEXITED(st) || WIFSIGNALED(st)) {
        Ended(pid, st);
      } else {
        // A child forked in the meantime: it goes too.
        live_.insert(pid);
        kill(pid, SIGKILL);
        ptrace(PTRACE_CONT, pid, nullptr, 0);
      }
    }
  }

  const CutRule &rule_;
  pid_t root_ = -1;
  std::set<pid_t> live_, started_;
  std::map<pid_t, SysEvent> pending_;
  TraceResult result_;
};

}  // namespace

TraceResult TraceRun(const std::vector<std::string> &argv, const std::string &outPath,
                     const CutRule &rule) {
  Tracer tracer(rule);
  return tracer.Run(argv, outPath);
}

}  // namespace cut
