// sandbox: run one command as root inside throwaway namespaces.
//
// The guest code keeps its fixed absolute paths ("/etc.defaults/VERSION",
// "/tmp/zarnvmcomm/", "/dev/log", ...). Rather than teach it switches, every
// test runs in here: fresh mount, IPC, PID, UTS and network namespaces, a
// copy-on-write view of "/" (overlay, tmpfs upper layer), fresh /proc and
// /sys (a tmpfs over /sys/class/virtio-ports, where tests lay fake ports),
// tmpfs /tmp, /run and /dev, and a datagram socket at /dev/log whose
// records land in SANDBOX_SYSLOG for tests to read. Whatever the command
// writes is gone when it ends, except below SANDBOX_KEEP (a folder of the
// machine bound in as it is, for results that must outlive the run: never
// set it for a command that may freeze file systems; the sandbox refuses a
// relative name, a folder that /run/testbed would lie in, and one under its
// fresh /tmp, /run or /dev outside the project's trees); queues
// die with the IPC namespace and every process it started dies with the PID
// namespace.
//
// The sandboxed test programs and tools/demo.sh refuse to start anywhere
// else: they compare their own PID namespace with the one the sandbox names
// in its own tmpfs (sandbox_mark.h).
//
// usage: sandbox [--] command [args...]   (or --help)
// Exit status: the command's, or 128+signal, or 125 when the sandbox itself
// could not be set up.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox_mark.h"

namespace {

constexpr int kSetupFailed = 125;
constexpr const char* kStage = "/mnt";  // private tmpfs in our mount namespace
constexpr const char* kBedDir = "/run/testbed";
constexpr const char* kSyslogFile = "/run/testbed/syslog";
constexpr const char* kConsoleFile = "/run/testbed/console";
constexpr const char* kUsage =
    "usage: sandbox [--] command [args...]\n"
    "Runs the command as root in throwaway namespaces on a copy-on-write view of\n"
    "the machine: whatever it writes is gone when it ends. Test programs and\n"
    "tools/demo.sh run only in here, e.g.\n"
    "  build/dev/testing/sandbox -- build/dev/core/core_unicode_test --gtest_filter='UnicodeUpper.*'\n"
    "  build/dev/testing/sandbox -- tools/demo.sh build/dev\n"
    "Exit status: the command's, 128+signal when a signal ended it, 125 when the\n"
    "sandbox could not be set up.\n";

[[noreturn]] void Die(const char* what) {
  fprintf(stderr, "sandbox: %s: %s\n", what, strerror(errno));
  _exit(kSetupFailed);
}

void Check(int rc, const char* what) {
  if (rc < 0) Die(what);
}

std::string In(const char* root, const char* path) { return std::string(root) + path; }

void WriteFile(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die(path);
  size_t len = strlen(text);
  if (write(fd, text, len) != static_cast<ssize_t>(len)) Die(path);
  close(fd);
}

void MountTmpfs(const std::string& target, const char* opts) {
  Check(mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID, opts), target.c_str());
}

// Device nodes are bound from the machine's /dev: mknod may be refused by the
// device cgroup, a bind of an existing node never is.
void BindDevice(const std::string& dev, const char* name) {
  std::string src = std::string("/dev/") + name;
  std::string dst = dev + "/" + name;
  struct stat st;
  if (stat(src.c_str(), &st) != 0) return;  // this machine has no such device
  int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) Die(dst.c_str());
  close(fd);
  Check(mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr), dst.c_str());
}

void BuildDev(const std::string& root) {
  std::string dev = In(root.c_str(), "/dev");
  MountTmpfs(dev, "mode=0755");
  static const char* const kNodes[] = {"null",   "zero", "full",         "random",
                                       "urandom", "tty",  "loop-control", "fuse"};
  for (const char* node : kNodes) BindDevice(dev, node);
  for (int i = 0; i < 64; ++i) {
    std::string name = "loop" + std::to_string(i);
    BindDevice(dev, name.c_str());
  }
  Check(mkdir((dev + "/pts").c_str(), 0755), "mkdir /dev/pts");
  Check(mount("devpts", (dev + "/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620"),
        "mount devpts");
  Check(symlink("pts/ptmx", (dev + "/ptmx").c_str()), "ptmx link");
  Check(mkdir((dev + "/shm").c_str(), 01777), "mkdir /dev/shm");
  MountTmpfs(dev + "/shm", "mode=1777");
  Check(symlink("/proc/self/fd", (dev + "/fd").c_str()), "fd link");
  Check(symlink("/proc/self/fd/0", (dev + "/stdin").c_str()), "stdin link");
  Check(symlink("/proc/self/fd/1", (dev + "/stdout").c_str()), "stdout link");
  Check(symlink("/proc/self/fd/2", (dev + "/stderr").c_str()), "stderr link");
}

void MakePath(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

// The project's own source and build trees stay visible inside. A tree under
// a folder that the sandbox covers with a fresh tmpfs (a clone in /tmp, say)
// is bound back from the overlay, never from the machine's own file system:
// a test that freezes every mounted file system must only ever meet the
// overlay, which refuses it.
std::vector<std::string> CoveredProjectTrees() {
  std::vector<std::string> out;
  std::string dirs = SANDBOX_KEEP_DIRS;
  size_t start = 0;
  while (start < dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.rfind("/tmp/", 0) == 0 || dir.rfind("/run/", 0) == 0) out.push_back(dir);
  }
  return out;
}

// Before the tmpfs covers them: park each tree's overlay view in the stage.
void ParkProjectTrees(const std::string& root, const std::vector<std::string>& trees) {
  for (size_t i = 0; i < trees.size(); ++i) {
    std::string park = In(kStage, "/keep") + std::to_string(i);
    Check(mkdir(park.c_str(), 0755), park.c_str());
    Check(mount((root + trees[i]).c_str(), park.c_str(), nullptr, MS_BIND | MS_REC, nullptr),
          trees[i].c_str());
  }
}

// After: bring them back at their own paths.
void RestoreProjectTrees(const std::string& root, const std::vector<std::string>& trees) {
  for (size_t i = 0; i < trees.size(); ++i) {
    std::string target = root + trees[i];
    if (access(target.c_str(), F_OK) == 0) continue;  // came in with an enclosing tree
    MakePath(target);
    std::string park = In(kStage, "/keep") + std::to_string(i);
    Check(mount(park.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr),
          trees[i].c_str());
  }
}

// The path with "//", "." and ".." taken out as text, before any link is
// followed: "/run/", "//run/." and "/tmp/../run" are all "/run".
std::string Lexical(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Whether kBedDir lies in (or is) the folder.
bool HoldsBed(const std::string& folder) {
  std::string bed = kBedDir;
  return folder == "/" || folder == bed || bed.rfind(folder + "/", 0) == 0;
}

// The folders the sandbox lays afresh over the machine's.
constexpr const char* kFreshFolders[] = {"/tmp", "/run", "/dev"};

// The fresh folder that the kept folder would lie in, or nullptr. A folder
// in one has no place there to be bound to, unless it lies in a project tree
// that is bound back in.
const char* FreshFolderHolding(const std::string& folder) {
  for (const std::string& tree : CoveredProjectTrees()) {
    if (folder == tree || folder.rfind(tree + "/", 0) == 0) return nullptr;
  }
  for (const char* fresh : kFreshFolders) {
    if (folder.rfind(std::string(fresh) + "/", 0) == 0) return fresh;
  }
  return nullptr;
}

// Why the folder cannot be kept, or "" when it can.
std::string WhyNotKept(const std::string& folder) {
  if (folder[0] != '/') {
    return "it is not an absolute path, and a kept folder is bound in at its own path";
  }
  if (HoldsBed(folder)) {
    return std::string(kBedDir) +
           " would lie in it, and the sandbox's mark written there would stay on the machine";
  }
  if (const char* fresh = FreshFolderHolding(folder)) {
    return std::string("it lies in ") + fresh +
           ", which the sandbox makes afresh, so it has no place there to be bound to";
  }
  return "";
}

// SANDBOX_KEEP as the folder to bind in, links resolved ("" when unset). A
// kept folder is the machine's own, bound in at its own path: one that
// holds /run/testbed would take the sandbox's mark and log out to the
// machine, where the mark outlives the run and a later bare program in a
// PID namespace given the same number would pass the guard; a relative name
// or a folder under a fresh folder has no place inside. Each is refused
// with why before anything is set up.
std::string KeptFolder() {
  const char* keep = getenv("SANDBOX_KEEP");
  if (keep == nullptr || *keep == '\0') return "";
  char real[PATH_MAX];
  std::string why = WhyNotKept(Lexical(keep));
  if (why.empty()) {
    if (realpath(keep, real) == nullptr) Die(keep);
    why = WhyNotKept(real);
  }
  if (!why.empty()) {
    fprintf(stderr, "sandbox: refusing SANDBOX_KEEP=%s: %s\n", keep, why.c_str());
    _exit(kSetupFailed);
  }
  return real;
}

// Builds the overlay root under kStage and pivots into it.
void EnterOverlayRoot(const std::string& keep) {
  Check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
  MountTmpfs(kStage, "mode=0755");
  std::string upper = In(kStage, "/upper"), work = In(kStage, "/work"),
              root = In(kStage, "/root");
  Check(mkdir(upper.c_str(), 0755), "mkdir upper");
  Check(mkdir(work.c_str(), 0755), "mkdir work");
  Check(mkdir(root.c_str(), 0755), "mkdir root");
  std::string opts = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
  Check(mount("overlay", root.c_str(), "overlay", 0, opts.c_str()), "mount overlay of /");

  Check(mount("proc", In(root.c_str(), "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr),
        "mount /proc");
  Check(mount("sysfs", In(root.c_str(), "/sys").c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr),
        "mount /sys");
  // sysfs is read-only; a tmpfs over the virtio port folder lets tests lay
  // the name files that the bridge daemon scans for its port.
  MountTmpfs(In(root.c_str(), "/sys/class/virtio-ports"), "mode=0755");
  std::vector<std::string> trees = CoveredProjectTrees();
  ParkProjectTrees(root, trees);
  MountTmpfs(In(root.c_str(), "/tmp"), "mode=1777");
  mkdir(In(root.c_str(), "/run").c_str(), 0755);
  MountTmpfs(In(root.c_str(), "/run"), "mode=0755");
  BuildDev(root);
  RestoreProjectTrees(root, trees);
  if (!keep.empty()) {
    Check(mount(keep.c_str(), (root + keep).c_str(), nullptr, MS_BIND, nullptr), keep.c_str());
  }

  std::string old = In(root.c_str(), "/.oldroot");
  mkdir(old.c_str(), 0700);
  Check(static_cast<int>(syscall(SYS_pivot_root, root.c_str(), old.c_str())), "pivot_root");
  Check(chdir("/"), "chdir /");
  Check(umount2("/.oldroot", MNT_DETACH), "detach old root");
  rmdir("/.oldroot");
}

void BringUpLoopback() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  struct ifreq ifr {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  Check(ioctl(fd, SIOCGIFFLAGS, &ifr), "get lo flags");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  Check(ioctl(fd, SIOCSIFFLAGS, &ifr), "bring lo up");
  close(fd);
}

int BindSyslogSocket() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("syslog socket");
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
  Check(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), "bind /dev/log");
  chmod("/dev/log", 0666);
  return fd;
}

// The collector appends every datagram, NUL-terminated, to kSyslogFile, so a
// record keeps its exact bytes (a trailing newline included).
[[noreturn]] void RunSyslogCollector(int sock) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int out = open(kSyslogFile, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (out < 0) _exit(1);
  char buf[65536];
  for (;;) {
    ssize_t n = recv(sock, buf, sizeof buf - 1, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    buf[n] = '\0';
    if (write(out, buf, static_cast<size_t>(n) + 1) < 0) _exit(1);
  }
}

// The name of our PID namespace, where the test programs' guard finds it:
// only a process started in here shares that namespace.
void MarkPidNamespace() {
  char ns[64];
  if (!sandbox_mark::OwnPidNamespace(ns)) Die("read the PID namespace");
  WriteFile(sandbox_mark::kFile, ns);
}

void PrepareFiles() {
  Check(mkdir(kBedDir, 0755), "mkdir /run/testbed");
  MarkPidNamespace();
  WriteFile(kSyslogFile, "");
  WriteFile(kConsoleFile, "");
  // /dev/console is captured as a plain file: writes from the code under test
  // land there instead of on the machine's console.
  Check(symlink(kConsoleFile, "/dev/console"), "console link");
  WriteFile("/proc/sys/kernel/msgmnb", "409600");
  if (sethostname("zem-sandbox", 11) != 0) Die("sethostname");
  setenv("SANDBOX_SYSLOG", kSyslogFile, 1);
  setenv("SANDBOX_CONSOLE", kConsoleFile, 1);
  setenv("SANDBOX", "1", 1);
  // Tests that cover "/tmp" or "/run" themselves keep these trees reachable.
  setenv("SANDBOX_TREES", SANDBOX_KEEP_DIRS, 1);
}

void DumpLogOnFailure() {
  FILE* f = fopen(kSyslogFile, "re");
  if (!f) return;
  fprintf(stderr, "---- sandbox system log ----\n");
  int c;
  while ((c = fgetc(f)) != EOF) fputc(c == '\0' ? '\n' : c, stderr);
  fclose(f);
}

int StatusToExit(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kSetupFailed;
}

// PID 1 of the new namespace: starts the command, reaps every orphan, and
// ends (taking the whole namespace with it) when the command ends.
[[noreturn]] void RunInit(const std::string& cwd, const std::string& keep, char** argv) {
  EnterOverlayRoot(keep);
  BringUpLoopback();
  PrepareFiles();
  int logSock = BindSyslogSocket();
  pid_t collector = fork();
  if (collector < 0) Die("fork collector");
  if (collector == 0) RunSyslogCollector(logSock);
  close(logSock);

  pid_t cmd = fork();
  if (cmd < 0) Die("fork command");
  if (cmd == 0) {
    if (chdir(cwd.c_str()) != 0) chdir("/");
    execvp(argv[0], argv);
    fprintf(stderr, "sandbox: exec %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  int status = 0;
  for (;;) {
    int st;
    pid_t pid = wait(&st);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) break;
    if (pid == cmd) {
      status = st;
      break;
    }
  }
  // The mark goes with the command: nothing started after it may pass the
  // guard, wherever the file lies.
  unlink(sandbox_mark::kFile);
  int rc = StatusToExit(status);
  if (rc != 0 && getenv("SANDBOX_QUIET_LOG") == nullptr) DumpLogOnFailure();
  kill(collector, SIGKILL);
  _exit(rc);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (first < argc && strcmp(argv[first], "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (first < argc && strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    fputs(kUsage, stderr);
    return 2;
  }
  if (geteuid() != 0) {
    fprintf(stderr, "sandbox: must run as root\n");
    return kSetupFailed;
  }
  std::string keep = KeptFolder();
  char cwdBuf[4096];
  std::string cwd = getcwd(cwdBuf, sizeof cwdBuf) ? cwdBuf : "/";

  if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWNET) != 0) {
    Die("unshare");
  }
  pid_t init = fork();
  if (init < 0) Die("fork init");
  if (init == 0) {
    // A test runner that kills us on a time-out must take the whole
    // namespace with us.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    RunInit(cwd, keep, argv + first);
  }
  int status = 0;
  while (waitpid(init, &status, 0) < 0) {
    if (errno != EINTR) Die("waitpid");
  }
  // _exit, not return: our PID namespace is gone with its init, so anything
  // run at exit that forks (a leak checker's tracer) would fail.
  _exit(StatusToExit(status));
}
