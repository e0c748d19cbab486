// copy_bench: what the updater's image copy and verification cost against
// the plain tools doing the same work. One file of --size MiB (512 by
// default) is copied over an existing target of the same size and compared
// back, on an ext4 file system on a loop device whose image lies in --dir
// (a folder of a real disk, bound into the sandbox), at three block sizes:
//
//   updater: UPDTCopyFile then UPDTVerifyFile (fsync, cache dropped, read back)
//   tools:   dd conv=fsync,notrunc, the target's cache dropped, then cmp
//
// Both start with neither file cached. Run it inside the sandbox:
//   SANDBOX_KEEP=DIR build/release/testing/sandbox -- build/release/bench/copy_bench --dir DIR
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "updater_copy.h"

extern char **environ;

namespace {

const char kMount[] = "/run/copybench";
const char kLoopNode[] = "/run/copybench.loop";

struct Settings {
  std::string dir = "/run";
  long sizeMiB = 512;
};

// Runs the program with its arguments, no shell; its standard output goes to
// outPath when one is given. The exit status, or -1.
int Run(std::vector<std::string> args, const char *outPath = nullptr) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outPath != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 1, outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const char *path) {
  char buf[256] = {};
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
  if (fd >= 0) close(fd);
  std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Flushes the file and drops its cached pages: the next read is the disk's.
void Uncache(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// Fills path with size bytes of a cheap pseudo-random pattern, so that no
// layer can compress or skip it.
bool Fill(const std::string &path, uint64_t size, uint64_t seed) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = seed;
  bool ok = true;
  for (uint64_t done = 0; ok && done < size; done += block.size() * 8) {
    for (uint64_t &w : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    ok = write(fd, block.data(), block.size() * 8) == static_cast<ssize_t>(block.size() * 8);
  }
  ok = ok && fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <typename Work>
double Timed(Work work, bool *ok) {
  auto start = std::chrono::steady_clock::now();
  *ok = work() && *ok;
  return Seconds(std::chrono::steady_clock::now() - start);
}

// The file system under test: an ext4 image in the given folder on a loop
// device, mounted at kMount. Taken down again on every way out.
class Disk {
 public:
  explicit Disk(const Settings &s) : image_(s.dir + "/copy_bench.img") {
    std::string size = std::to_string(2 * s.sizeMiB + 256) + "M";
    if (Run({"truncate", "-s", "0", image_}) != 0 || Run({"truncate", "-s", size, image_}) != 0 ||
        Run({"mkfs.ext4", "-q", "-F", image_}) != 0 ||
        Run({"losetup", "--direct-io=on", "--find", "--show", image_}, kLoopNode) != 0) {
      return;
    }
    loop_ = ReadText(kLoopNode);
    mkdir(kMount, 0755);
    mounted_ = !loop_.empty() && mount(loop_.c_str(), kMount, "ext4", 0, nullptr) == 0;
  }
  ~Disk() {
    if (mounted_) umount(kMount);
    if (!loop_.empty()) Run({"losetup", "-d", loop_});
    unlink(image_.c_str());
  }
  bool Ready() const { return mounted_; }

 private:
  std::string image_, loop_;
  bool mounted_ = false;
};

struct Figures {
  size_t block;
  double updater, tools;
};

Figures Measure(size_t block, const std::string &src, const std::string &dst, uint64_t size,
                bool *ok) {
  Figures f{block, 0, 0};
  Uncache(src);
  Uncache(dst);
  f.updater = Timed(
      [&] {
        gUpdtCopyJob = {0, 2 * size, 0};
        auto n = static_cast<int64_t>(size);
        return UPDTCopyFile(src.c_str(), dst.c_str(), n, block) == 0 &&
               UPDTVerifyFile(src.c_str(), dst.c_str(), n, block) == 0;
      },
      ok);
  Uncache(src);
  Uncache(dst);
  std::string bs = "bs=" + std::to_string(block);
  f.tools = Timed(
      [&] {
        return Run({"dd", "if=" + src, "of=" + dst, bs, "conv=fsync,notrunc", "status=none"}) ==
                   0 &&
               Run({"dd", "if=" + dst, "iflag=nocache", "count=0", "status=none"}) == 0 &&
               Run({"cmp", "--", src, dst}) == 0;
      },
      ok);
  return f;
}

Settings Parse(int argc, char **argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--dir") == 0) s.dir = argv[i + 1];
    if (strcmp(argv[i], "--size") == 0) s.sizeMiB = atol(argv[i + 1]);
  }
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  Settings s = Parse(argc, argv);
  if (s.sizeMiB <= 0) {
    fprintf(stderr, "copy_bench: --size wants a positive number of MiB\n");
    return 2;
  }
  Disk disk(s);
  if (!disk.Ready()) {
    fprintf(stderr, "copy_bench: no ext4 file system on a loop device in %s\n", s.dir.c_str());
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(s.sizeMiB) << 20;
  const std::string src = std::string(kMount) + "/image", dst = std::string(kMount) + "/target";
  if (!Fill(src, size, 0x9e3779b97f4a7c15ull) || !Fill(dst, size, 0x2545f4914f6cdd1dull)) {
    fprintf(stderr, "copy_bench: cannot lay out the files\n");
    return 1;
  }
  printf("Copy and verify of %ld MiB on ext4 on a loop device (image in %s), one run\n\n",
         s.sizeMiB, s.dir.c_str());
  printf("| block | updater copy+verify s | dd conv=fsync + cmp s | ratio |\n");
  printf("|---|---|---|---|\n");
  bool ok = true;
  for (size_t block : {size_t{4} << 10, size_t{16} << 10, size_t{1} << 20}) {
    Figures f = Measure(block, src, dst, size, &ok);
    std::string name = block >= (1u << 20) ? std::to_string(block >> 20) + " MiB"
                                           : std::to_string(block >> 10) + " KiB";
    printf("| %s | %.2f | %.2f | %.2f |\n", name.c_str(), f.updater, f.tools,
           f.updater / f.tools);
    fflush(stdout);
  }
  if (!ok) fprintf(stderr, "copy_bench: a copy or a comparison failed\n");
  return ok ? 0 : 1;
}
