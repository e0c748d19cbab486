// copy_bench: what the updater's image copy and verification cost against
// the plain tools doing the same work. One file of --size MiB (512 by
// default) is copied over an existing target of the same size and compared
// back, on an ext4 file system on a loop device whose image lies in --dir
// (a folder of a real disk, bound into the sandbox), at three block sizes.
// Three sides do the same work:
//
//   updater:      UPDTCopyFile then UPDTVerifyFile (fsync, cache dropped,
//                 read back at the block size)
//   dd + dd|cmp:  dd conv=fsync,notrunc, the target's cache dropped, then
//                 the target read back by dd at the block size into cmp
//   dd + cmp:     the same with cmp reading the target itself (cmp reads
//                 4 KiB per call whatever the block size)
//
// Every side starts with neither file cached. The file system is made with
// its inode tables and journal written at once, so that no zeroing in the
// background runs under the first figures. Each cell is measured --repeat
// times (9 by default); the sides take turns at going first, so that none
// is always the first I/O of a round. Run it inside the sandbox:
//   SANDBOX_KEEP=DIR build/release/testing/sandbox -- build/release/bench/copy_bench --dir DIR
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "figures.h"
#include "updater_copy.h"

extern char **environ;

namespace {

const char kMount[] = "/run/copybench";
const char kLoopNode[] = "/run/copybench.loop";
const double kGoal = 1.1;

struct Settings {
  std::string dir = "/run";
  long sizeMiB = 512;
  long repeat = 9;
};

// The program's standard input and output, when not the caller's.
struct Redirect {
  const char *outPath = nullptr;
  int in = -1, out = -1;
};

// Starts the program with its arguments, no shell; the process id, or -1.
pid_t Spawn(std::vector<std::string> args, const Redirect &r) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (r.outPath != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 1, r.outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (r.in >= 0) posix_spawn_file_actions_adddup2(&actions, r.in, 0);
  if (r.out >= 0) posix_spawn_file_actions_adddup2(&actions, r.out, 1);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status of pid, or -1.
int Await(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(std::vector<std::string> args, const char *outPath = nullptr) {
  Redirect r;
  r.outPath = outPath;
  return Await(Spawn(std::move(args), r));
}

// first | second; true when both end with 0.
bool RunPiped(std::vector<std::string> first, std::vector<std::string> second) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  Redirect writer, reader;
  writer.out = fds[1];
  reader.in = fds[0];
  pid_t a = Spawn(std::move(first), writer);
  pid_t b = Spawn(std::move(second), reader);
  close(fds[0]);
  close(fds[1]);
  bool okA = Await(a) == 0;
  return Await(b) == 0 && okA;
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

// The file system under test: an ext4 image in the given folder on a loop
// device, mounted at kMount. Taken down again on every way out.
class Disk {
 public:
  explicit Disk(const Settings &s) : image_(s.dir + "/copy_bench.img") {
    std::string size = std::to_string(2 * s.sizeMiB + 256) + "M";
    if (Run({"truncate", "-s", "0", image_}) != 0 || Run({"truncate", "-s", size, image_}) != 0 ||
        Run({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image_}) !=
            0 ||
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

enum Side { kUpdater, kToolsAtBlock, kToolsCmp, kSides };
const char *const kSideNames[kSides] = {"updater", "dd + dd|cmp", "dd + cmp"};

struct Job {
  std::string src, dst;
  uint64_t size;
};

bool Updater(const Job &job, size_t block) {
  gUpdtCopyJob = {0, 2 * job.size, 0};
  auto n = static_cast<int64_t>(job.size);
  return UPDTCopyFile(job.src.c_str(), job.dst.c_str(), n, block) == 0 &&
         UPDTVerifyFile(job.src.c_str(), job.dst.c_str(), n, block) == 0;
}

bool Tools(const Job &job, size_t block, bool readAtBlock) {
  std::string bs = "bs=" + std::to_string(block);
  if (Run({"dd", "if=" + job.src, "of=" + job.dst, bs, "conv=fsync,notrunc", "status=none"}) != 0 ||
      Run({"dd", "if=" + job.dst, "iflag=nocache", "count=0", "status=none"}) != 0) {
    return false;
  }
  if (!readAtBlock) return Run({"cmp", "--", job.src, job.dst}) == 0;
  return RunPiped({"dd", "if=" + job.dst, bs, "status=none"}, {"cmp", "--", "-", job.src});
}

// One side's time in seconds, from neither file cached; negative on failure.
double Measure(Side side, const Job &job, size_t block) {
  Uncache(job.src);
  Uncache(job.dst);
  auto start = std::chrono::steady_clock::now();
  bool ok = side == kUpdater ? Updater(job, block) : Tools(job, block, side == kToolsAtBlock);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? s : -1;
}

struct Cell {
  std::vector<double> runs;
  double Median() const { return bench::Percentile(runs, 0.5); }
  std::string Text() const {
    auto [lo, hi] = std::minmax_element(runs.begin(), runs.end());
    char buf[64];
    snprintf(buf, sizeof buf, "%.2f (%.2f–%.2f)", Median(), *lo, *hi);
    return buf;
  }
};

std::string BlockName(size_t block) {
  return block >= (1u << 20) ? std::to_string(block >> 20) + " MiB"
                             : std::to_string(block >> 10) + " KiB";
}

// The 1, 5 and 15 minute load averages: the machine may be shared.
std::string LoadAverage() {
  std::string text = ReadText("/proc/loadavg");
  size_t end = 0;
  for (int field = 0; field < 3 && end != std::string::npos; ++field) end = text.find(' ', end + 1);
  return text.substr(0, end);
}

Settings Parse(int argc, char **argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--dir") == 0) s.dir = argv[i + 1];
    if (strcmp(argv[i], "--size") == 0) s.sizeMiB = atol(argv[i + 1]);
    if (strcmp(argv[i], "--repeat") == 0) s.repeat = atol(argv[i + 1]);
  }
  return s;
}

const size_t kBlocks[] = {size_t{4} << 10, size_t{16} << 10, size_t{1} << 20};
constexpr size_t kRows = sizeof kBlocks / sizeof kBlocks[0];
using Table = std::array<std::array<Cell, kSides>, kRows>;

// Round r, row j: the sides in turn, the first one moving on by one each
// round and row.
bool MeasureAll(const Settings &s, const Job &job, Table *table) {
  for (long r = 0; r < s.repeat; ++r) {
    for (size_t j = 0; j < kRows; ++j) {
      for (int k = 0; k < kSides; ++k) {
        auto side = static_cast<Side>((r + static_cast<long>(j) + k) % kSides);
        double t = Measure(side, job, kBlocks[j]);
        if (t < 0) {
          fprintf(stderr, "copy_bench: %s failed at %s\n", kSideNames[side],
                  BlockName(kBlocks[j]).c_str());
          return false;
        }
        (*table)[j][side].runs.push_back(t);
      }
    }
  }
  return true;
}

// The goal holds against the faster of the two tool chains.
bool PrintTable(const Table &table) {
  printf("| block | updater s | dd + dd\\|cmp s | dd + cmp s | ratio | goal ≤ %.1f |\n", kGoal);
  printf("|---|---|---|---|---|---|\n");
  bool all = true;
  for (size_t j = 0; j < kRows; ++j) {
    const auto &row = table[j];
    double tools = std::min(row[kToolsAtBlock].Median(), row[kToolsCmp].Median());
    double ratio = row[kUpdater].Median() / tools;
    bool pass = ratio <= kGoal;
    all = all && pass;
    printf("| %s | %s | %s | %s | %.2f | %s |\n", BlockName(kBlocks[j]).c_str(),
           row[kUpdater].Text().c_str(), row[kToolsAtBlock].Text().c_str(),
           row[kToolsCmp].Text().c_str(), ratio, pass ? "pass" : "FAIL");
  }
  return all;
}

}  // namespace

int main(int argc, char **argv) {
  Settings s = Parse(argc, argv);
  if (s.sizeMiB <= 0 || s.repeat <= 0) {
    fprintf(stderr, "copy_bench: --size wants a positive number of MiB, --repeat of runs\n");
    return 2;
  }
  Disk disk(s);
  if (!disk.Ready()) {
    fprintf(stderr, "copy_bench: no ext4 file system on a loop device in %s\n", s.dir.c_str());
    return 1;
  }
  Job job{std::string(kMount) + "/image", std::string(kMount) + "/target",
          static_cast<uint64_t>(s.sizeMiB) << 20};
  if (!Fill(job.src, job.size, 0x9e3779b97f4a7c15ull) ||
      !Fill(job.dst, job.size, 0x2545f4914f6cdd1dull)) {
    fprintf(stderr, "copy_bench: cannot lay out the files\n");
    return 1;
  }
  std::string loadBefore = LoadAverage();
  Table table;
  if (!MeasureAll(s, job, &table)) return 1;
  printf("Copy and verify of %ld MiB on ext4 on a loop device (image in %s); median of %ld runs "
         "per cell (min–max); load average %s before, %s after\n\n",
         s.sizeMiB, s.dir.c_str(), s.repeat, loadBefore.c_str(), LoadAverage().c_str());
  bool pass = PrintTable(table);
  printf("\nratio: the updater's median over the faster tools' median\n");
  return pass ? 0 : 3;
}
