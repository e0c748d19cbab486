// Crash replay: an update runs in a guest on the generic kernel, on one disk
// that holds both boot partitions, the system partition and the volume
// (dm-linear devices over one log-writes target), so that every write of
// every file system is logged in one order with its flush flags. On the
// host, the log is replayed into crash states (every flush point, and seeded
// random parts of each epoch's unflushed writes); each is checked as after a
// power cut (e2fsck -y, then the cut table's rows) and the updater runs
// again on it to the end.
//
// Record writes the disks and the log to REPLAY_DIR (kept by the sandbox
// through SANDBOX_KEEP); States checks the share REPLAY_SHARD ("i/n") of
// the distinct states; Table adds the shares up. REPLAY_SEED, REPLAY_SUBSETS
// and REPLAY_STATE (one state only) replay what a run printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cut_bed.h"
#include "replay_log.h"
#include "testbed/files.h"
#include "vm/guest.h"
#include "vm_update_guest.h"

namespace {

namespace fs = std::filesystem;
using cut::CutBed;
using cut::Join;
using vm::Ms;

const char *const kDisks[] = {"boot1", "boot2", "md0", "volume"};

std::string Dir() {
  const char *d = getenv("REPLAY_DIR");
  return d == nullptr ? "" : d;
}

long EnvNumber(const char *name, long fallback) {
  const char *v = getenv(name);
  return v == nullptr || *v == '\0' ? fallback : strtol(v, nullptr, 10);
}

std::vector<std::string> SavedImages() {
  std::vector<std::string> out;
  for (const char *d : kDisks) out.push_back(Dir() + "/" + d + ".img");
  return out;
}

off_t SizeOf(const std::string &path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void Sh(const std::string &cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }

std::string ReplayCommand(unsigned seed, long state) {
  return "REPLAY_DIR=" + Dir() + " REPLAY_SEED=" + std::to_string(seed) +
         " REPLAY_SUBSETS=" + std::to_string(EnvNumber("REPLAY_SUBSETS", 6)) +
         " REPLAY_STATE=" + std::to_string(state) + " SANDBOX_KEEP=" + Dir() +
         " build/dev/testing/sandbox -- build/dev/testing/replay_test --gtest_filter=Replay.States";
}

TEST(Replay, Record) {
  ASSERT_FALSE(Dir().empty()) << "REPLAY_DIR names the folder for the disks and the log";
  for (const char *d : kDisks) unlink((Dir() + "/" + d + ".img").c_str());
  for (const char *f : {"log.img", "seed"}) unlink((Dir() + "/" + f).c_str());
  CutBed bed(cut::Flow::kFull);
  bed.Fresh();
  std::vector<std::string> images = bed.Release();
  // One disk of the four file systems, end to end, and its log beside it.
  const std::string data = Dir() + "/data.img", log = Dir() + "/log.img";
  unlink(data.c_str());
  std::string tables;
  off_t at = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    std::string saved = Dir() + "/" + kDisks[i] + ".img";
    Sh("cp --sparse=always " + images[i] + " " + saved);
    Sh("dd if=" + saved + " of=" + data + " bs=512 seek=" + std::to_string(at / 512) +
       " conv=sparse,notrunc status=none");
    off_t sectors = SizeOf(saved) / 512;
    tables += "dmsetup create " + std::string(kDisks[i]) + " --table \"0 " + std::to_string(sectors) +
              " linear $lw " + std::to_string(at / 512) + "\"; ";
    at += sectors * 512;
  }
  Sh("truncate -s 0 " + log + " && truncate -s 512M " + log);
  unsigned seed = static_cast<unsigned>(EnvNumber("REPLAY_SEED", std::random_device{}()));
  std::ofstream(Dir() + "/seed") << seed << "\n";

  vm::Guest guest(vm::Kernel::Generic);
  guest.AddDisk(data, "directsync");
  guest.AddDisk(log, "directsync");
  guest.AddModule("dm-mod");
  guest.AddModule("dm-log-writes");
  guest.AddModule("ext4");
  guest.AddModule("crc32c_generic");  // ext4 asks for it by name
  vmcut::AddUpdateTools(guest);
  ASSERT_TRUE(guest.Boot()) << guest.Error();
  ASSERT_TRUE(guest.WaitLine("guest: ready", Ms(60000))) << guest.Console();
  guest.Type("dmsetup create lw --table '0 " + std::to_string(at / 512) +
             " log-writes /dev/vda /dev/vdb' && lw=$(dmsetup info -c --noheadings -o major,minor lw) && " +
             tables +
             // No udev makes the named nodes: the test makes its own.
             "node() { [ -b /dev/lw-$1 ] || mknod /dev/lw-$1 b $(dmsetup info -c --noheadings "
             "-o major,minor $1 | tr : ' '); echo /dev/lw-$1; }; "
             "ln -s $(node boot1) /dev/zarnboot1; ln -s $(node boot2) /dev/zarnboot2; "
             "ln -s $(node md0) /dev/md0; mount -t ext4 $(node volume) /volume1 || { ls -l /dev/lw-* /volume1; dmsetup ls; dmsetup table; grep ext /proc/filesystems; false; }; "
             "echo \"replay: set up $?\"");
  ASSERT_EQ(guest.WaitLine("replay: set up ", Ms(30000)), "0") << guest.Console();
  guest.Type("dmsetup message lw 0 mark update-start; /volume1/upd@te/updater >/dev/null 2>&1; "
             "echo \"replay: update $? $(head -c 5 /tmp/update.progress)\"");
  std::optional<std::string> update = guest.WaitLine("replay: update ", Ms(300000));
  ASSERT_TRUE(update) << guest.Console();
  // The update unmounts what it mounted; what it left goes too, so that
  // the log can be closed.
  guest.Type("dmsetup message lw 0 mark update-end; "
             "echo \"replay: left mounted $(grep -c -E ' (/tmpRoot|/tmp/bootmnt) ' /proc/mounts)\"");
  EXPECT_EQ(guest.WaitLine("replay: left mounted ", Ms(30000)), "0") << guest.Console();
  guest.Type("for m in /tmpRoot /tmp/bootmnt /volume1; do umount $m 2>/dev/null; done; "
             "sync; for d in volume md0 boot2 boot1; do dmsetup remove $d; done; dmsetup remove lw; "
             "echo \"replay: logged $?\"");
  EXPECT_EQ(guest.WaitLine("replay: logged ", Ms(60000)), "0") << guest.Console();
  EXPECT_TRUE(guest.Shutdown(Ms(20000))) << guest.Console();
  unlink(data.c_str());
  printf("[replay] the update in the guest: %s (seed %u)\n", update->c_str(), seed);
  // The log holds the update whatever its end: the states are checked all
  // the same, and the table counts a failed update as a failed row.
  std::ofstream(Dir() + "/guest.txt") << *update << "\n";
}

// Writes the state's sectors over copies of the recorded disks.
void LayState(const replay::SectorMap &map, const std::vector<long> &owners,
              const std::vector<std::string> &images) {
  std::vector<off_t> start;
  off_t at = 0;
  std::vector<int> fds;
  for (size_t i = 0; i < images.size(); ++i) {
    Sh("cp --sparse=always " + SavedImages()[i] + " " + images[i]);
    start.push_back(at);
    at += SizeOf(images[i]);
    fds.push_back(open(images[i].c_str(), O_WRONLY));
  }
  for (size_t i = 0; i < owners.size(); ++i) {
    if (owners[i] < 0) continue;
    off_t off = static_cast<off_t>(map.sectors()[i] * 512);
    size_t d = images.size() - 1;
    while (d > 0 && off < start[d]) --d;
    ASSERT_EQ(pwrite(fds[d], map.Bytes(i, owners[i]), 512, off - start[d]), 512);
  }
  for (int fd : fds) close(fd);
}

TEST(Replay, States) {
  ASSERT_TRUE(fs::exists(Dir() + "/log.img")) << "no log in " << Dir() << ": Replay.Record makes it";
  unsigned seed = static_cast<unsigned>(EnvNumber("REPLAY_SEED", -1));
  if (getenv("REPLAY_SEED") == nullptr) std::ifstream(Dir() + "/seed") >> seed;
  int subsets = static_cast<int>(EnvNumber("REPLAY_SUBSETS", 6));
  std::string shardText = getenv("REPLAY_SHARD") == nullptr ? "0/1" : getenv("REPLAY_SHARD");
  long shard = strtol(shardText.c_str(), nullptr, 10);
  long shards = strtol(shardText.substr(shardText.find('/') + 1).c_str(), nullptr, 10);
  long only = EnvNumber("REPLAY_STATE", -1);

  replay::Log log;
  std::string error;
  ASSERT_TRUE(replay::ReadLog(Dir() + "/log.img", &log, &error)) << error;
  long from = replay::FindMark(log, "update-start"), to = replay::FindMark(log, "update-end");
  ASSERT_GE(from, 0) << "the log has no mark update-start";
  if (to < 0) to = static_cast<long>(log.entries.size());
  std::vector<replay::State> states =
      replay::CrashStates(log, static_cast<size_t>(from + 1), static_cast<size_t>(to), seed, subsets);
  replay::SectorMap map(log);
  std::vector<size_t> distinct;
  std::set<uint64_t> seen;
  for (size_t i = 0; i < states.size(); ++i) {
    if (seen.insert(map.Hash(map.Owners(states[i]))).second) distinct.push_back(i);
  }

  printf("[replay] seed %u: %zu log entries, %zu states tried, %zu distinct\n", seed,
         log.entries.size(), states.size(), distinct.size());
  fflush(stdout);
  CutBed bed(cut::Flow::kFull);
  bed.Adopt(SavedImages());
  std::vector<cut::SysEvent> entries;
  std::vector<std::string> calibrate = bed.Calibrate(&entries);
  ASSERT_TRUE(calibrate.empty()) << "the uncut update on the recorded disks:" << Join(calibrate);
  long checked = 0, clean = 0;
  for (size_t k = 0; k < distinct.size(); ++k) {
    long index = static_cast<long>(distinct[k]);
    if (only >= 0 ? index != only : static_cast<long>(k) % shards != shard) continue;
    const replay::State &state = states[distinct[k]];
    std::vector<long> owners = map.Owners(state);
    LayState(map, owners, bed.Release());
    bed.Reboot();
    std::string found = bed.Found();
    std::vector<std::string> problems = bed.CheckAfterCut();
    cut::TraceResult next = bed.Run([](const cut::SysEvent &) { return false; });
    for (std::string &p : bed.CheckAfterNextRun(next.status, testbed::ReadFile("/tmp/update.progress"))) {
      problems.push_back("next run: " + p);
    }
    ++checked;
    clean += problems.empty();
    printf("[replay] state %ld (%s): %s; %s\n", index, state.Describe().c_str(), found.c_str(),
           problems.empty() ? "holds" : "FAILS");
    fflush(stdout);
    EXPECT_TRUE(problems.empty()) << "replay state " << index << " of seed " << seed << " ("
                                  << state.Describe() << "; " << found << ")" << Join(problems)
                                  << "\n  replay: " << ReplayCommand(seed, index);
  }
  printf("[replay] seed %u, shard %s: %zu states tried, %zu distinct, %ld checked here, %ld clean\n",
         seed, shardText.c_str(), states.size(), distinct.size(), checked, clean);
  if (only < 0) {
    std::ofstream(Dir() + "/shard-" + std::to_string(shard) + ".txt")
        << seed << " " << states.size() << " " << distinct.size() << " " << checked << " " << clean << "\n";
  }
}

// The shares added up: the table of the run.
TEST(Replay, Table) {
  long shards = EnvNumber("REPLAY_SHARDS", 1);
  long tried = 0, distinct = 0, checked = 0, clean = 0;
  unsigned seed = 0;
  for (long s = 0; s < shards; ++s) {
    std::ifstream in(Dir() + "/shard-" + std::to_string(s) + ".txt");
    long t = 0, d = 0, c = 0, k = 0;
    ASSERT_TRUE(in >> seed >> t >> d >> c >> k) << "shard " << s << " left no result";
    tried = t;
    distinct = d;
    checked += c;
    clean += k;
  }
  printf("[replay] seed %u: %ld states tried, %ld distinct, %ld checked, %ld clean\n", seed, tried,
         distinct, checked, clean);
  EXPECT_EQ(testbed::ReadFile(Dir() + "/guest.txt").substr(0, 7), "0 R:0: ")
      << "the update in the guest, whose writes were logged, did not end well";
  EXPECT_GE(distinct, 150) << "too few distinct crash states (seed " << seed << ")";
  EXPECT_EQ(checked, distinct);
  EXPECT_EQ(clean, checked) << "crash states that fail their rows: see the Replay.States tests";
}

}  // namespace
