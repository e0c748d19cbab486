/*
 * Drives a QEMU guest for tests. The constructor makes a throwaway work folder with a "stage"
 * tree, and AddFile, AddText, AddModule and AddDisk fill that tree and the argument lists. Boot
 * turns them into an initramfs, building it only once, and then forks QEMU. QEMU's standard input
 * is a pipe kept in typeFd_ for Type, and its output goes to the file "console", which Console and
 * WaitLine read again on every poll. Running reaps QEMU without blocking and sets qemu_ to -1 once
 * it has ended, so Connect, WaitLine, WaitExit and Kill all stop when the guest is gone. Files and
 * modules added after the first successful Boot never reach the image, because built_ skips the
 * rebuild.
 */
#include "vm/guest.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace vm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";
constexpr const char* kBash = "/bin/bash";
// The port and its PCI transport, and the loop device a test mounts a file
// system image from; modules.dep supplies what they need.
const std::vector<std::string> kModules = {"virtio_pci", "virtio_console", "loop"};

const char* KernelDir(Kernel kernel) {
  return kernel == Kernel::Generic ? ZEM_VM_GENERIC_KERNEL_DIR : ZEM_VM_KERNEL_DIR;
}

// glob is called without GLOB_NOSORT, so this is the first path in sorted order; the result is
// empty when nothing matches or glob fails.
std::string FirstMatch(const std::string& pattern) {
  glob_t g{};
  std::string path;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) path = g.gl_pathv[0];
  globfree(&g);
  return path;
}

// The generic kernel's compressed image takes seconds to unpack under
// emulation; its uncompressed ELF (set-up extracts it) boots by PVH at once.
std::string KernelImage(Kernel kernel) {
  std::string dir = KernelDir(kernel);
  std::string image;
  if (kernel == Kernel::Generic) image = FirstMatch(dir + "/boot/vmlinux-*");
  // The compressed image is the fallback for the generic kernel when no vmlinux was extracted, and
  // the only choice for the cloud kernel.
  return image.empty() ? FirstMatch(dir + "/boot/vmlinuz-*") : image;
}

// The pointers point into args' own strings, so args must stay alive and unchanged while argv is
// used; the trailing nullptr ends the list for execv.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs a program to its end; its exit status, or -1.
int RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv = Argv(args);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // A program killed by a signal also yields -1, and a failed exec shows up as 127.
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Guest::Guest(Kernel kernel) : kernel_(kernel), modules_(kModules) {
  char dir[] = "/tmp/vmXXXXXX";
  // When mkdtemp fails, work_ stays empty and Boot refuses with an error.
  if (mkdtemp(dir) != nullptr) work_ = dir;
  stage_ = work_ + "/stage";
  fs::create_directories(stage_);
}

Guest::~Guest() {
  Kill();
  if (typeFd_ >= 0) close(typeFd_);
  std::error_code ignored;
  if (!work_.empty()) fs::remove_all(work_, ignored);
}

void Guest::AddFile(const std::string& hostPath, const std::string& guestPath) {
  fs::path to = stage_ + guestPath;
  fs::create_directories(to.parent_path());
  fs::copy_file(hostPath, to, fs::copy_options::overwrite_existing);
}

void Guest::AddText(const std::string& guestPath, const std::string& text, mode_t mode) {
  fs::path to = stage_ + guestPath;
  fs::create_directories(to.parent_path());
  std::ofstream(to, std::ios::binary | std::ios::trunc) << text;
  chmod(to.c_str(), mode);
}

void Guest::AddModule(const std::string& name) { modules_.push_back(name); }

void Guest::CarryModule(const std::string& name) { modules_.push_back("carry:" + name); }

void Guest::AddDisk(const std::string& hostImage, const std::string& cache) {
  // Only the first disk adds the block driver, so several disks do not list it twice.
  if (disks_.empty()) AddModule("virtio_blk");
  disks_.push_back("file=" + hostImage + ",format=raw,if=virtio,cache=" + cache);
}

void Guest::AddSerialPort() { serial_ = true; }

bool Guest::Boot() {
  std::string kernel = KernelImage(kernel_);
  if (work_.empty() || kernel.empty()) {
    error_ = std::string("no work folder or no kernel under ") + KernelDir(kernel_) +
             " (run tools/setup.sh)";
    return false;
  }
  if (Running()) {
    error_ = "the guest still runs";
    return false;
  }
  std::string initrd = work_ + "/initrd";
  if (!built_) {
    // This is written into the stage just before the one build, so it counts only the disks added
    // before the first Boot.
    AddText("/etc/guest-disks", std::to_string(disks_.size()) + "\n");
    std::vector<std::string> make = {kBash, ZEM_VM_MKINITRAMFS, KernelDir(kernel_), stage_, initrd};
    make.insert(make.end(), modules_.begin(), modules_.end());
    if (RunProgram(make) != 0) {
      error_ = "building the initramfs failed";
      return false;
    }
    built_ = true;
  }
  // Each boot gets a new console pipe, and WaitLine starts over at byte 0 of the console file,
  // which is truncated below.
  if (typeFd_ >= 0) close(typeFd_);
  typeFd_ = -1;
  consumed_ = 0;

  int typed[2];
  // O_TRUNC drops an earlier run's lines so WaitLine cannot match them; dup2 in the child clears
  // O_CLOEXEC only on descriptors 0 to 2.
  int console = open((work_ + "/console").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (console < 0 || pipe2(typed, O_CLOEXEC) != 0) {
    error_ = std::string("console: ") + strerror(errno);
    if (console >= 0) close(console);
    return false;
  }
  // wait=off lets QEMU start without a client on the port socket, and Connect retries until it
  // listens; with panic=-1 a panic restarts the guest at once, and -no-reboot turns that restart
  // into QEMU's exit.
  std::vector<std::string> args = {
      kQemu, "-accel", "tcg", "-cpu", "max", "-m", "512M", "-nographic", "-no-reboot",
      "-nic", "none", "-kernel", kernel, "-initrd", initrd,
      "-append", "console=ttyS0 panic=-1",
      "-device", "virtio-serial-pci",
      "-device", "virtserialport,chardev=ch0,name=vchannel",
      "-chardev", "socket,id=ch0,path=" + work_ + "/s,server=on,wait=off"};
  if (serial_) {
    // Naming any serial port drops -nographic's own: the console comes first.
    args.insert(args.end(), {"-serial", "mon:stdio", "-serial",
                             "unix:" + work_ + "/t,server=on,wait=off"});
  }
  for (const std::string& disk : disks_) args.insert(args.end(), {"-drive", disk});
  std::vector<char*> argv = Argv(args);
  qemu_ = fork();
  if (qemu_ == 0) {
    // QEMU must not outlive a test that crashed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(typed[0], 0);
    dup2(console, 1);
    dup2(console, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent keeps only the write end of the pipe, so closing typeFd_ ends the guest's console
  // input.
  close(typed[0]);
  close(console);
  typeFd_ = typed[1];
  if (qemu_ < 0) {
    error_ = std::string("fork: ") + strerror(errno);
    return false;
  }
  return true;
}

int Guest::ConnectPort(Ms timeout) { return Connect(work_ + "/s", timeout); }

int Guest::ConnectSerial(Ms timeout) { return Connect(work_ + "/t", timeout); }

int Guest::Connect(const std::string& path, Ms timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its NUL must fit: "/tmp/vmXXXXXX/s" takes 15 bytes plus one.
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Clock::time_point end = Clock::now() + timeout;
  // Connecting is attempted at least once while QEMU runs, even with a zero timeout, and stops as
  // soon as QEMU has ended.
  while (Running()) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(Ms(20));
  }
  return -1;
}

void Guest::Type(const std::string& line) {
  std::string text = line + "\n";
  // A short write counts as a failure; it is only recorded in error_ and never retried.
  if (typeFd_ >= 0 && write(typeFd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    error_ = "typing on the console failed";
}

std::optional<std::string> Guest::WaitLine(const std::string& prefix, Ms timeout) {
  Clock::time_point end = Clock::now() + timeout;
  for (;;) {
    // Running is checked before the console is read, so the last lines of a QEMU that just ended
    // are still scanned once before giving up.
    bool running = Running();
    std::string console = Console();
    // Lines before a match are consumed along with it. When nothing matches, consumed_ stays put
    // so the next poll scans them again, and a last line without a newline waits for the next
    // poll.
    size_t at = consumed_;
    size_t eol;
    while ((eol = console.find('\n', at)) != std::string::npos) {
      std::string line = console.substr(at, eol - at);
      at = eol + 1;
      // Drops the carriage return of console line ends: "ready\r" with the prefix "rea" gives
      // "dy".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.compare(0, prefix.size(), prefix) == 0) {
        consumed_ = at;
        return line.substr(prefix.size());
      }
    }
    if (!running || Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(Ms(20));
  }
}

bool Guest::Shutdown(Ms timeout) {
  Type("exit");
  if (WaitExit(timeout)) return true;
  Kill();
  return false;
}

std::string Guest::Console() const { return ReadFile(work_ + "/console"); }

bool Guest::Running() {
  if (qemu_ <= 0) return false;
  int status = 0;
  // Any other result of waitpid, including an error, marks QEMU as gone, and resetting qemu_ keeps
  // later calls from waiting on a pid already reaped.
  if (waitpid(qemu_, &status, WNOHANG) == 0) return true;
  qemu_ = -1;
  return false;
}

bool Guest::WaitExit(Ms timeout) {
  Clock::time_point end = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(Ms(20));
  }
  return true;
}

void Guest::Kill() {
  // Running reaps a QEMU that has already exited, so the signal is only sent to the child while it
  // is still running.
  if (!Running()) return;
  kill(qemu_, SIGKILL);
  waitpid(qemu_, nullptr, 0);
  qemu_ = -1;
}

}  // namespace vm
