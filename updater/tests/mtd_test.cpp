// Flash (MTD) partitions on this machine, which has no MTD driver: the
// kernel's partition list is a fixture laid over "/proc", and plain files
// stand for the partition devices "/dev/mtd<i>" wherever only reading and
// writing are needed. The driver's own requests (geometry, the partition
// table, format) cannot succeed here; only their refusals are tested.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "updater.h"
#include "updater_flash.h"
#include "updater_mtd.h"
#include "updater_settings.h"
#include "ylibc_system.h"

namespace {

namespace fs = std::filesystem;

TEST(Mtd, LookupsIgnoreCase) {
  UPDT_FIS_ENTRY entries[3] = {};
  strcpy(entries[0].name, "RedBoot");
  strcpy(entries[1].name, "zImage");
  memset(entries[2].name, 'a', sizeof entries[2].name);  // not terminated
  EXPECT_EQ(GetIdxByName("ZIMAGE", entries, 3), 1);
  EXPECT_EQ(GetIdxByName(std::string(16, 'a').c_str(), entries, 3), -1);
  EXPECT_EQ(GetIdxByName("rd.gz", entries, 3), -1);
  EXPECT_EQ(GetIdxByName("zImage", entries, 0), -1);
  EXPECT_EQ(UPDTIsSkipPartition("fis directory"), 1);
  EXPECT_EQ(UPDTIsSkipPartition("Vendor"), 1);
  EXPECT_EQ(UPDTIsSkipPartition("zImage"), 0);
}

UPDT_BOOT_IMAGE Row(const char *name, int32_t start, int32_t balance) {
  return {name, name, start, 0, 4 * 100, balance, 0, 0, 0};
}

// What the adjustment leaves in a row.
struct Adjusted {
  int32_t start, partitionSize, balance, in_package;
  bool operator==(const Adjusted &) const = default;
};

TEST(Mtd, AdjustmentMovesBlocksFromTheRichestPartition) {
  gEraseBlockSize = 100;
  const std::vector<UPDT_BOOT_IMAGE> five = {Row("RedBoot", 0, 0), Row("zImage", 400, -1),
                                             Row("rd.gz", 800, 0), Row("hda1", 1200, 3),
                                             Row("vendor", 1600, 0)};
  // Rows past the named ones, with more spare blocks than any: they have no
  // partition to give from.
  std::vector<UPDT_BOOT_IMAGE> eight = five;
  eight.insert(eight.end(), 3, UPDT_BOOT_IMAGE{nullptr, nullptr, 2000, 0, 400, 5, 0, 0, 0});
  // Row 2 one block larger, rows 3 and 4 one block later, row 4 one block
  // smaller, rows 2 to 4 to be written; the others as they were.
  const std::vector<Adjusted> moved = {
      {0, 400, 0, 0}, {400, 500, 0, 1}, {900, 400, 0, 1}, {1300, 300, 2, 1}, {1600, 400, 0, 0}};
  struct Case {
    const char *what;
    std::vector<UPDT_BOOT_IMAGE> rows;
    int count;
    int result;
    std::vector<Adjusted> after;  // of the named rows
  } cases[] = {
      {"five rows and an empty one", [&] { auto r = five; r.push_back({}); return r; }(), 5, 0,
       moved},
      {"eight rows, three of them without a name", eight, 8, 0, moved},
      {"no row with spare blocks", {Row("RedBoot", 0, 0), Row("zImage", 400, -1)}, 2, -1, {}},
  };
  for (Case &c : cases) {
    testbed::LogCursor log;
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(c.rows.data(), c.count), c.result) << c.what;
    for (size_t i = 0; i < c.after.size(); ++i) {
      const UPDT_BOOT_IMAGE &r = c.rows[i];
      EXPECT_EQ((Adjusted{r.start, r.partitionSize, r.balance, r.in_package}), c.after[i])
          << c.what << ", row " << i;
    }
    for (size_t i = c.after.size(); i < c.rows.size(); ++i) {
      EXPECT_EQ(c.rows[i].delta, 0) << c.what << ", row " << i << " moved nothing";
    }
    if (c.result != 0) {
      bool seen = false;
      for (const auto &r : log.Since(1)) {
        seen |= r.text.find("): negative balance") != std::string::npos;
      }
      EXPECT_TRUE(seen) << c.what;
    }
  }
}

TEST(Mtd, FormatRefusesAndFailsWithoutTheDevice) {
  int32_t sizes[8] = {};
  testbed::LogCursor log;
  EXPECT_EQ(UPDTMSysFormat(sizes, 7), -1);
  EXPECT_EQ(UPDTMSysFormat(sizes, 8), -1);  // no "/dev/mtd0"
  // A plain file in its place refuses the driver's requests.
  testbed::WriteFile("/dev/mtd0", "");
  EXPECT_EQ(UPDTMSysFormat(sizes, 8), -1);
  std::vector<std::string> texts;
  for (const auto &r : log.Since(3)) {
    if (r.text.rfind("UPDTMSysFormat(", 0) == 0) texts.push_back(r.text.substr(r.text.find("): ") + 3));
  }
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "parameter error");
  EXPECT_EQ(texts[1], "failed to open /dev/mtd0, errno = 2");
  EXPECT_EQ(texts[2], "failed to format, errno = 25");
  unlink("/dev/mtd0");
}

// ---- The eight partitions, with plain files for their devices ----

const std::string kPkg = "/tmp/pkg";
constexpr int kUnit = 16384;
constexpr int kPartitionSize = 2 * kUnit;

std::string Device(int i) { return "/dev/mtd" + std::to_string(i); }
std::string Old(int i) { return std::string(kPartitionSize, static_cast<char>('a' + i)); }
std::string Backup(const char *name) { return kPkg + "/b@ckup/mtd_" + name; }

// The log lines since the cursor, with the line numbers taken out:
// "Fn(12): text" becomes "Fn(): text", "module:12 text" becomes "module: text".
std::vector<std::string> Lines(const testbed::LogCursor &log) {
  static const std::regex fn(R"(^(\w+)\(\d+\): )"), module(R"(^(updater):\d+ )");
  std::vector<std::string> out;
  for (const auto &r : log.Since()) {
    out.push_back(std::regex_replace(std::regex_replace(r.text, fn, "$1(): "), module, "$1: "));
  }
  return out;
}

bool Has(const std::vector<std::string> &lines, const std::string &line) {
  for (const auto &l : lines) {
    if (l == line) return true;
  }
  return false;
}

class MtdFlash : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kernel's list exists only with an MTD driver; the test's own mount
    // namespace gets one in a small file system over "/proc".
    ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, "size=64k"), 0);
    WriteList({0, 1, 2, 3, 4, 5, 6, 7});
    fs::remove_all(kPkg);
    fs::create_directories(kPkg);
    snprintf(gUpdtSettings.szPackageDir, sizeof gUpdtSettings.szPackageDir, "%s", kPkg.c_str());
    gUpdtSettings.isGroup = 0;
    memcpy(gUpdtState.bootImages, gUpdtBootImageTemplate, sizeof gUpdtState.bootImages);
    gUpdtState.bootImageCount = UPDT_BOOT_IMAGE_ROWS;
    gEraseBlockSize = kUnit;
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
      testbed::WriteFile(Device(i), Old(i));
      UPDT_FIS_ENTRY &e = old_[i];
      memset(&e, 0, sizeof e);
      strcpy(e.name, gUpdtBootImageTemplate[i].bootName);
      e.flash_base = static_cast<uint32_t>(i * kPartitionSize);
      e.size = kPartitionSize;
      e.data_length = 100;
    }
    unlink("/tmp/update.progress");
  }
  void TearDown() override {
    umount2("/proc", MNT_DETACH);
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) unlink(Device(i).c_str());
  }
  // "/proc/mtd" naming row i's partition "/dev/mtd<devices[i]>".
  static void WriteList(const std::vector<int> &devices) {
    std::string list = "dev:    size   erasesize  name\n";
    for (size_t i = 0; i < devices.size(); ++i) {
      list += "mtd" + std::to_string(devices[i]) + ": 00008000 00004000 \"" +
              gUpdtBootImageTemplate[i].bootName + "\"\n";
    }
    testbed::WriteFile("/proc/mtd", list);
  }
  void Image(int row, const std::string &content) {
    testbed::WriteFile(kPkg + "/" + gUpdtBootImageTemplate[row].packageName, content);
  }
  static std::string Progress() { return testbed::ReadFile("/tmp/update.progress"); }
  UPDT_FIS_ENTRY old_[UPDT_MSYS_PARTITIONS];
};

TEST_F(MtdFlash, DeviceLookupReadsTheKernelsList) {
  testbed::WriteFile("/proc/mtd",
                     "dev:    size   erasesize  name\n"
                     "mtd0: 00040000 00020000 \"RedBoot\"\n"
                     "mtd1: 00001000 00020000 \"RedBoot Config\"\n"
                     "mtdx: 00001000 00020000 \"bogus\"\n"
                     "mtd12: 00020000 00020000 \"FIS Directory\"\n");
  struct Case {
    const char *name, *device;
  } cases[] = {{"redboot", "/dev/mtd0"},
               {"REDBOOT CONFIG", "/dev/mtd1"},
               {"FIS Directory", "/dev/mtd12"},
               {"RedBoot Conf", nullptr},
               {"bogus", nullptr},
               {"zImage", nullptr}};
  for (const Case &c : cases) {
    const char *device = SzUPDTGetDeviceByName(c.name);
    EXPECT_STREQ(device, c.device) << c.name;
  }
  EXPECT_EQ(UPDTMSysIsBootFlash(), 0);  // no partition after the first row
  testbed::LogCursor log;
  EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
  EXPECT_EQ(SzUPDTGetDeviceByName("zImage"), nullptr);
  auto lines = Lines(log);
  EXPECT_TRUE(Has(lines, "SzUPDTGetDeviceByName(): parameter error"));
  EXPECT_TRUE(Has(lines, "SzUPDTGetDeviceByName(): unknown partition name [zImage]"));
  WriteList({0});
  EXPECT_EQ(UPDTMSysIsBootFlash(), 1);
  umount2("/proc", MNT_DETACH);  // this machine's own list: none
  EXPECT_EQ(UPDTMSysIsBootFlash(), 0);
  ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, "size=64k"), 0);
}

TEST_F(MtdFlash, ChecksumOfAFile) {
  // A name that a shell would split in two.
  testbed::WriteFile("/tmp/an image", "some image\n");
  char sum[16] = "x", size[16] = "x";
  ASSERT_EQ(UPDTGetCksum("/tmp/an image", sum, size), 0);
  EXPECT_EQ(std::string(sum) + " " + size + " /tmp/an image",
            bootfix::Output("cksum '/tmp/an image'"));

  testbed::LogCursor log;
  EXPECT_EQ(UPDTGetCksum("/tmp/missing", sum, size), 0);
  EXPECT_STREQ(sum, "");
  EXPECT_STREQ(size, "");
  fs::rename("/usr/bin/cksum", "/usr/bin/cksum.away");
  EXPECT_EQ(UPDTGetCksum("/tmp/an image", sum, size), -1);
  fs::rename("/usr/bin/cksum.away", "/usr/bin/cksum");
  auto lines = Lines(log);
  bool failedRead = false;
  for (const auto &l : lines)
    failedRead |= l.rfind("updater: Fail to get checksum, err=", 0) == 0;
  EXPECT_TRUE(failedRead);
  EXPECT_TRUE(Has(lines, "Fail to get checksum of /tmp/an image\n"));
}

TEST_F(MtdFlash, BackupCopiesEachPartitionByItsName) {
  fs::create_directories(kPkg + "/b@ckup");
  testbed::WriteFile(kPkg + "/b@ckup/stale", "x");
  testbed::LogCursor log;
  ASSERT_EQ(UPDTBackupOldPartition(old_, UPDT_MSYS_PARTITIONS), 0);
  for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
    EXPECT_EQ(testbed::ReadFile(Backup(old_[i].name)), Old(i)) << i;
  }
  EXPECT_FALSE(fs::exists(kPkg + "/b@ckup/stale"));
  EXPECT_EQ(Progress(), "P:65:      ");
  auto lines = Lines(log);
  EXPECT_TRUE(Has(lines, "szCmd=[/bin/rm -rf /tmp/pkg/b@ckup; /bin/mkdir -p /tmp/pkg/b@ckup]"));
  EXPECT_TRUE(Has(lines,
                  "UPDTBackupOldPartition(): command=[/bin/dd if=\"/dev/mtd1\" "
                  "of=\"/tmp/pkg/b@ckup/mtd_rd.gz\" bs=16384]"));
}

// The package directory comes from the updater's path; no part of it may
// reach a shell.
TEST_F(MtdFlash, BackupRunsNoShellOnThePackageDirectory) {
  const std::string pkg = "/tmp/pkg $(touch /tmp/pwned)";
  fs::create_directories(pkg);
  snprintf(gUpdtSettings.szPackageDir, sizeof gUpdtSettings.szPackageDir, "%s", pkg.c_str());
  ASSERT_EQ(UPDTBackupOldPartition(old_, 1), 0);
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
  EXPECT_EQ(testbed::ReadFile(pkg + "/b@ckup/mtd_zImage"), Old(0));
}

TEST_F(MtdFlash, BackupRefusesWhatItCannotName) {
  struct Case {
    std::string name;  // 16 bytes are copied, so a longer one is not terminated
    std::string line;
  } cases[] = {{"../../evil", "UPDTBackupOldPartition(): parameter error "},
               {std::string(16, 'z'), "UPDTBackupOldPartition(): parameter error "},
               {"nowhere", "UPDTBackupOldPartition(): fail to get device path"}};
  testbed::WriteFile("/proc/mtd",
                     "mtd0: 00008000 00004000 \"../../evil\"\n"
                     "mtd1: 00008000 00004000 \"" +
                         std::string(16, 'z') + "\"\n");
  for (const Case &c : cases) {
    UPDT_FIS_ENTRY entry = {};
    memcpy(entry.name, c.name.data(), std::min(c.name.size(), sizeof entry.name));
    testbed::LogCursor log;
    EXPECT_EQ(UPDTBackupOldPartition(&entry, 1), -1) << c.name;
    EXPECT_TRUE(Has(Lines(log), c.line)) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/evil"));
  testbed::LogCursor log;
  EXPECT_EQ(UPDTBackupOldPartition(nullptr, 8), -1);
  EXPECT_EQ(UPDTBackupOldPartition(old_, 0), -1);
  EXPECT_EQ(Lines(log), std::vector<std::string>(2, "UPDTBackupOldPartition(): parameter error "));
}

TEST_F(MtdFlash, PatchInfoCountsEveryPartitionsData) {
  Image(0, std::string(kUnit + 1, 'k'));      // two blocks: fits exactly
  Image(1, std::string(2 * kUnit + 1, 'r'));  // three blocks: one short
  testbed::LogCursor log;
  ASSERT_EQ(UPDTMSysInitPatchInfo(old_, UPDT_MSYS_PARTITIONS), 0);
  const UPDT_BOOT_IMAGE *rows = gUpdtState.bootImages;
  struct Want {
    int64_t size;
    int in_package, balance;
  } want[] = {{kUnit + 1, 1, 0}, {2 * kUnit + 1, 1, -1}, {100, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].size, want[i].size) << i;
    EXPECT_EQ(rows[i].in_package, want[i].in_package) << i;
    EXPECT_EQ(rows[i].balance, want[i].balance) << i;
    EXPECT_EQ(rows[i].start, i * kPartitionSize) << i;
    EXPECT_EQ(rows[i].partitionSize, kPartitionSize) << i;
  }
  auto lines = Lines(log);
  EXPECT_TRUE(Has(lines, "Available flash units = 967 blocks, eraseblock = 16384 bytes"));
  EXPECT_TRUE(
      Has(lines, "UPDTMSysInitPatchInfo(): file [vender] not included in the patch package "));
  EXPECT_TRUE(Has(lines,
                  "PATCHINFO: partition[rd.gz] file[rd.gz] start = [0x00008000] "
                  "size[0x32768] datalen=[0x00008001] nblock[3] balance[-1] fneedupdate[1]"));

  // A partition's current data counts as much as a new image.
  old_[7].data_length = 958 * kUnit;
  log.Reset();
  EXPECT_EQ(UPDTMSysInitPatchInfo(old_, UPDT_MSYS_PARTITIONS), -1);
  EXPECT_TRUE(Has(Lines(log),
                  "UPDTMSysInitPatchInfo(): the binary size exceeds flash size "
                  "limit(total = 968 blocks)"));
  // More entries than the table has rows would write past it.
  log.Reset();
  EXPECT_EQ(UPDTMSysInitPatchInfo(old_, UPDT_MSYS_PARTITIONS + 1), -1);
  EXPECT_EQ(Lines(log), std::vector<std::string>{"UPDTMSysInitPatchInfo(): parameter error "});
}

TEST_F(MtdFlash, WriteTakesThePackageOrTheBackup) {
  Image(0, "new kernel");
  Image(2, "new vendor");
  ASSERT_EQ(UPDTMSysInitPatchInfo(old_, UPDT_MSYS_PARTITIONS), 0);
  ASSERT_EQ(UPDTBackupOldPartition(old_, UPDT_MSYS_PARTITIONS), 0);
  testbed::LogCursor log;
  int reformatted = 0;
  ASSERT_EQ(UPDTMSysDoPatch(old_, UPDT_MSYS_PARTITIONS, &reformatted), 0);
  EXPECT_EQ(testbed::ReadFile(Device(0)), "new kernel");
  EXPECT_EQ(testbed::ReadFile(Device(1)), Old(1));
  EXPECT_EQ(testbed::ReadFile(Device(2)), "new vendor");
  EXPECT_EQ(Progress(), "P:75:      ");
  auto lines = Lines(log);
  EXPECT_TRUE(Has(lines, "szCmd=[/bin/dd if=\"/tmp/pkg/zImage\" of=\"/dev/mtd0\" bs=16384]"));
  EXPECT_TRUE(Has(lines, "UPDTMSysDoPatch: Finish updating [zImage]"));
  EXPECT_TRUE(Has(lines, "UPDTMSysDoPatch: skip updating [rd.gz]"));

  // On a re-partitioned flash every row is written, the missing images from
  // the backup: the data each partition held, not the whole old partition,
  // which no longer fits a partition that gave blocks away (here rd.gz's,
  // with room for one block).
  for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) testbed::WriteFile(Device(i), "erased");
  fs::create_directories("/tmp/small");
  ASSERT_EQ(mount("tmpfs", "/tmp/small", "tmpfs", 0, "size=16k"), 0);
  testbed::WriteFile("/tmp/small/mtd1", "erased");
  ASSERT_EQ(mount("/tmp/small/mtd1", Device(1).c_str(), nullptr, MS_BIND, nullptr), 0);
  reformatted = 1;
  log.Reset();
  EXPECT_EQ(UPDTMSysDoPatch(old_, UPDT_MSYS_PARTITIONS, &reformatted), 0);
  const std::string small = testbed::ReadFile(Device(1));
  umount2(Device(1).c_str(), MNT_DETACH);
  umount2("/tmp/small", MNT_DETACH);
  EXPECT_EQ(testbed::ReadFile(Device(0)), "new kernel");
  EXPECT_TRUE(small == Old(1).substr(0, 100)) << small.size();
  EXPECT_TRUE(testbed::ReadFile(Device(7)) == Old(7).substr(0, 100));
  EXPECT_EQ(Progress(), "P:100:      ");
  EXPECT_TRUE(Has(Lines(log),
                  "szCmd=[/bin/dd if=\"/tmp/pkg/b@ckup/mtd_rd.gz\" of=\"/dev/mtd1\" bs=16384 "
                  "count=100 iflag=count_bytes conv=notrunc]"));

  gUpdtState.bootImageCount = 0;  // nothing to write
  EXPECT_EQ(UPDTMSysDoPatch(old_, UPDT_MSYS_PARTITIONS, &reformatted), 0);
}

// A failed re-partition writes no partition. A group update lacking an image
// stops before the driver is asked; once it was asked, the roll-back is told
// to restore the old layout, as the driver may have dropped it.
TEST_F(MtdFlash, FailedRepartitionWritesNothing) {
  Image(0, std::string(3 * kUnit, 'k'));  // one block short
  ASSERT_EQ(UPDTMSysInitPatchInfo(old_, UPDT_MSYS_PARTITIONS), 0);
  struct Case {
    int group, reformatted;
    std::vector<std::string> want;
  } cases[] = {
      {1, 0,
       {"UPDTMSysDoPatch(): NEED RE-PARTITION!!",
        "UPDTMSysDoPatch(): failed to update. [rd.gz] does not exist"}},
      // The plain file in the device's place refuses the format request.
      {0, 1,
       {"UPDTMSysDoPatch(): NEED RE-PARTITION!!", "UPDTMSysFormat(): failed to format, errno = 25",
        "UPDTMSysDoPatch(): fail to resize"}}};
  for (const Case &c : cases) {
    gUpdtSettings.isGroup = c.group;
    UPDT_BOOT_IMAGE saved[UPDT_BOOT_IMAGE_ROWS];
    memcpy(saved, gUpdtState.bootImages, sizeof saved);
    testbed::LogCursor log;
    int reformatted = 0;
    EXPECT_EQ(UPDTMSysDoPatch(old_, UPDT_MSYS_PARTITIONS, &reformatted), -1);
    EXPECT_EQ(reformatted, c.reformatted);
    EXPECT_EQ(Lines(log), c.want);
    EXPECT_EQ(testbed::ReadFile(Device(0)), Old(0));
    memcpy(gUpdtState.bootImages, saved, sizeof saved);
  }
}

TEST_F(MtdFlash, RollBackRestoresEveryPartitionItCan) {
  ASSERT_EQ(UPDTBackupOldPartition(old_, UPDT_MSYS_PARTITIONS), 0);
  for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) testbed::WriteFile(Device(i), "new");
  unlink(Backup("rd.gz").c_str());
  testbed::LogCursor log;
  EXPECT_EQ(UPDTMSysRollBack(old_, UPDT_MSYS_PARTITIONS, 0), -1);
  for (int i : {0, 2, 3, 4, 5, 6, 7}) EXPECT_EQ(testbed::ReadFile(Device(i)), Old(i)) << i;
  auto lines = Lines(log);
  EXPECT_TRUE(Has(lines,
                  "UPDTMSysRollBack(): command=[/bin/dd if=\"/tmp/pkg/b@ckup/mtd_vendor\" "
                  "of=\"/dev/mtd2\" bs=16384]"));
  // Then the old data once more, so that the driver's data length ends
  // where it did.
  EXPECT_TRUE(Has(lines,
                  "UPDTMSysRollBack(): command=[/bin/dd if=\"/tmp/pkg/b@ckup/mtd_vendor\" "
                  "of=\"/dev/mtd2\" bs=16384 count=100 iflag=count_bytes conv=notrunc]"));
  EXPECT_TRUE(Has(lines, "UPDTMSysRollBack: Finish updating [checksum.zarn]"));
  EXPECT_FALSE(Has(lines, "UPDTMSysRollBack: Finish updating [rd.gz]"));

  // The old layout comes first; without it nothing is written.
  testbed::WriteFile(Device(1), "new");
  log.Reset();
  EXPECT_EQ(UPDTMSysRollBack(old_, UPDT_MSYS_PARTITIONS, 1), -1);
  EXPECT_EQ(testbed::ReadFile(Device(1)), "new");
  EXPECT_TRUE(Has(Lines(log), "UPDTMSysRollBack(): fail to resize"));
}

// ---- The whole sequence ----

bool BackupExists() { return fs::exists(kPkg + "/b@ckup"); }

// A write that succeeded keeps its backup while a later step of the update
// may still fail; the update's good end drops it.
TEST_F(MtdFlash, SequenceKeepsTheBackupUntilTheUpdateEnds) {
  Image(0, "new kernel");
  Image(1, "new ramdisk");
  EXPECT_EQ(UPDTMSysPatchFlash(old_), 0);
  EXPECT_EQ(testbed::ReadFile(Device(0)), "new kernel");
  EXPECT_EQ(testbed::ReadFile(Device(1)), "new ramdisk");
  EXPECT_EQ(testbed::ReadFile(Device(2)), Old(2));
  EXPECT_EQ(testbed::ReadFile(Backup("zImage")), Old(0));
  // The System Migration copy, which comes next, takes every plain file of
  // the package folder for one of the package's: the backup adds none.
  char files[32][ZARN_PATCH_FILE_ROW] = {};
  int count = 0;
  ASSERT_EQ(ZARNSystemPatchFileGet(kPkg.c_str(), files, sizeof files, &count), 0);
  std::vector<std::string> listed(files, files + count);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"rd.gz", "zImage"}));
  UPDTMSysFlashCommit();
  EXPECT_FALSE(BackupExists());
  EXPECT_EQ(UPDTMSysFlashRollBack(), 0) << "nothing is left to roll back";
  EXPECT_EQ(testbed::ReadFile(Device(0)), "new kernel");
}

// A later step fails: the flash gets its old partitions back, byte for byte,
// from the backup. A roll-back that does not read back as the backup keeps
// the backup and the written state, so that it can be tried again.
TEST_F(MtdFlash, ALaterFailureRollsTheFlashBack) {
  struct Case {
    const char *what;
    const char *over;  // what is bound over partition `at`, or nullptr
    int at;
    bool readOnly;
    std::string line;  // a line the failure logs
  } cases[] = {
      {"every partition restored", nullptr, 0, false, ""},
      {"a partition that cannot be written", nullptr, 6, true,
       "UPDTMSysRollBack(): command=[/bin/dd if=\"/tmp/pkg/b@ckup/mtd_VERSION\" "
       "of=\"/dev/mtd6\" bs=16384]"},
      {"a partition that does not keep what is written", "/dev/null", 3, false,
       "UPDTMSysRollBack(): backup [/tmp/pkg/b@ckup/mtd_grub_cksum.zarn] does not match "
       "[/dev/mtd3]"},
  };
  for (const Case &c : cases) {
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) testbed::WriteFile(Device(i), Old(i));
    Image(0, "new kernel");
    Image(6, "new VERSION");
    ASSERT_EQ(UPDTMSysPatchFlash(old_), 0) << c.what;
    const std::string at = Device(c.at);
    bool spoiled = c.over != nullptr || c.readOnly;
    if (spoiled) {
      ASSERT_EQ(mount(c.over != nullptr ? c.over : at.c_str(), at.c_str(), nullptr, MS_BIND,
                      nullptr),
                0);
    }
    if (c.readOnly) {
      ASSERT_EQ(mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
    testbed::LogCursor log;
    EXPECT_EQ(UPDTMSysFlashRollBack(), spoiled ? -1 : 0) << c.what;
    if (spoiled) {
      umount2(at.c_str(), MNT_DETACH);
      auto lines = Lines(log);
      EXPECT_TRUE(Has(lines, c.line)) << c.what;
      EXPECT_TRUE(Has(lines, "updater: fail to rollback flash, the backup stays in "
                             "/tmp/pkg/b@ckup"))
          << c.what;
      EXPECT_EQ(testbed::ReadFile(Backup("zImage")), Old(0)) << c.what;
      // The device mended, the kept backup still brings the old flash back.
      EXPECT_EQ(UPDTMSysFlashRollBack(), 0) << c.what;
    }
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
      EXPECT_TRUE(testbed::ReadFile(Device(i)) == Old(i)) << c.what << ", partition " << i;
    }
    EXPECT_FALSE(BackupExists()) << c.what;
  }
}

TEST_F(MtdFlash, SequenceRollsBackAFailedWrite) {
  Image(0, "new kernel");
  Image(1, "new ramdisk");
  fs::create_directories(kPkg + "/grub_cksum.zarn");  // dd cannot read it
  testbed::LogCursor log;
  EXPECT_EQ(UPDTMSysPatchFlash(old_), 16);
  for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i)
    EXPECT_EQ(testbed::ReadFile(Device(i)), Old(i)) << i;
  EXPECT_FALSE(BackupExists());
  EXPECT_TRUE(Has(Lines(log), "updater: failed to install images"));
}

// A partition that reads but cannot be written, until the bind is undone.
void MakeReadOnly(const std::string &device) {
  ASSERT_EQ(mount(device.c_str(), device.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, device.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
}

const std::string kState = kPkg + "/b@ckup/state";

TEST_F(MtdFlash, SequenceKeepsTheBackupWhenTheRollBackFails) {
  Image(0, "new kernel");
  Image(6, "new VERSION");
  MakeReadOnly(Device(6));
  EXPECT_EQ(UPDTMSysPatchFlash(old_), 16);
  umount2(Device(6).c_str(), MNT_DETACH);
  EXPECT_EQ(testbed::ReadFile(Device(0)), Old(0));
  EXPECT_EQ(testbed::ReadFile(Backup("VERSION")), Old(6));
  EXPECT_EQ(testbed::ReadFile(Backup("zImage")), Old(0));
  EXPECT_TRUE(fs::exists(kState)) << "the next run must know the backup is the old flash";
}

// A run cut after its write (power loss, a kill; no commit, no roll-back)
// leaves a mixed flash and the backup with its state. The next run puts the
// old flash back from that backup first, and never backs up the mixed flash
// over it.
TEST_F(MtdFlash, ACutWriteIsRolledBackBeforeTheNextRun) {
  Image(0, "new kernel");
  Image(6, "new VERSION");
  ASSERT_EQ(UPDTMSysPatchFlash(old_), 0);
  ASSERT_TRUE(fs::exists(kState));
  testbed::WriteFile(Device(2), "half");  // a partition the cut left half written
  EXPECT_EQ(UPDTBackupOldPartition(old_, UPDT_MSYS_PARTITIONS), -1);
  EXPECT_EQ(testbed::ReadFile(Backup("zImage")), Old(0));

  testbed::LogCursor log;
  ASSERT_EQ(UPDTMSysPatchFlash(old_), 0);
  EXPECT_TRUE(Has(Lines(log), "updater: found the backup of an unfinished flash "
                              "update, restoring the flash"));
  for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
    EXPECT_TRUE(testbed::ReadFile(Backup(gUpdtBootImageTemplate[i].bootName)) == Old(i)) << i;
  }
  EXPECT_EQ(testbed::ReadFile(Device(0)), "new kernel");
  EXPECT_EQ(testbed::ReadFile(Device(2)), Old(2));
  UPDTMSysFlashCommit();
  EXPECT_FALSE(fs::exists(kState));
  EXPECT_FALSE(BackupExists());
}

// A state that cannot be trusted, or a flash that does not come back from
// the kept backup: the run writes nothing, and backup and state stay for a
// later try.
// The state's text with its first `from` replaced by `to`.
std::string Edited(std::string text, const std::string &from, const std::string &to) {
  size_t at = text.find(from);
  return at == std::string::npos ? "" : text.replace(at, from.size(), to);
}

TEST_F(MtdFlash, AnUnfinishedWriteThatCannotBeUndoneStopsTheRun) {
  struct Case {
    const char *what;
    std::string (*edit)(const std::string &good);
    bool readOnly;  // partition 6 cannot be written
  } cases[] = {
      {"a roll-back that fails", [](const std::string &good) { return good; }, true},
      {"an empty file", [](const std::string &) { return std::string(); }, false},
      {"a file cut short", [](const std::string &good) { return good.substr(0, good.size() / 2); },
       false},
      {"no end", [](const std::string &good) { return Edited(good, "end\n", ""); }, false},
      {"bytes after the end", [](const std::string &good) { return good + "x"; }, false},
      {"another format",
       [](const std::string &good) { return Edited(good, "mtdb@ckup 1", "mtdb@ckup 2"); }, false},
      {"a name outside the backup",
       [](const std::string &good) { return Edited(good, " zImage\n", " ../zImage\n"); }, false},
      {"more data than the partition",
       [](const std::string &good) { return Edited(good, "entry 32768 100 ", "entry 32768 40000 "); },
       false},
  };
  std::string good;
  for (const Case &c : cases) {
    fs::remove_all(kPkg + "/b@ckup");
    fs::remove(kState);
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) testbed::WriteFile(Device(i), Old(i));
    Image(0, "new kernel");
    ASSERT_EQ(UPDTMSysPatchFlash(old_), 0) << c.what;  // cut here
    good = testbed::ReadFile(kState);
    const std::string state = c.edit(good);
    ASSERT_TRUE(state != good || c.readOnly) << c.what;
    testbed::WriteFile(kState, state);
    testbed::WriteFile(kPkg + "/b@ckup/mark", "kept");
    if (c.readOnly) MakeReadOnly(Device(6));
    testbed::WriteFile(Device(0), "new kernel, half");
    testbed::LogCursor log;
    EXPECT_EQ(UPDTMSysPatchFlash(old_), 16) << c.what;
    if (c.readOnly) umount2(Device(6).c_str(), MNT_DETACH);
    EXPECT_TRUE(Has(Lines(log), "updater: the flash may hold an unfinished update; "
                                "/tmp/pkg/b@ckup and /tmp/pkg/b@ckup/state stay, nothing is "
                                "written"))
        << c.what;
    EXPECT_EQ(testbed::ReadFile(kState), state) << c.what;
    EXPECT_EQ(testbed::ReadFile(kPkg + "/b@ckup/mark"), "kept") << c.what;
    EXPECT_TRUE(testbed::ReadFile(Backup("zImage")) == Old(0)) << c.what;
    if (!c.readOnly) {
      EXPECT_EQ(testbed::ReadFile(Device(0)), "new kernel, half") << c.what;
    }
  }
  // State and device mended, the kept backup brings the old flash back, and
  // before the driver's table is read.
  fs::remove(kPkg + "/b@ckup/mark");
  testbed::WriteFile(kState, good);
  EXPECT_EQ(UPDTMSysFlashUpdate(), 19);
  for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
    EXPECT_TRUE(testbed::ReadFile(Device(i)) == Old(i)) << i;
  }
  EXPECT_FALSE(fs::exists(kState));
}

TEST_F(MtdFlash, SequenceWritesNothingWithoutAFaithfulBackup) {
  Image(0, "new kernel");
  // The kernel names the partitions in another order than "/dev/mtd<i>":
  // what was saved is not what a roll-back would restore.
  WriteList({0, 2, 1, 3, 4, 5, 6, 7});
  testbed::LogCursor log;
  EXPECT_EQ(UPDTMSysPatchFlash(old_), 15);
  for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i)
    EXPECT_EQ(testbed::ReadFile(Device(i)), Old(i)) << i;
  auto lines = Lines(log);
  EXPECT_TRUE(Has(lines,
                  "UPDTMSysFlashUpdate(): backup [/tmp/pkg/b@ckup/mtd_rd.gz] does not "
                  "match [/dev/mtd1]"));
  EXPECT_TRUE(Has(lines, "updater: failed to backup images"));
  EXPECT_TRUE(BackupExists());
  EXPECT_FALSE(fs::exists(kState));

  // A partition that is larger than its copy.
  WriteList({0, 1, 2, 3, 4, 5, 6, 7});
  old_[3].size = kPartitionSize + kUnit;
  EXPECT_EQ(UPDTMSysPatchFlash(old_), 15);
  EXPECT_EQ(testbed::ReadFile(Device(0)), Old(0));
}

TEST_F(MtdFlash, FlashUpdateNeedsTheDriversTable) {
  testbed::LogCursor log;
  EXPECT_EQ(UPDTMSysFlashUpdate(), 19);
  auto lines = Lines(log);
  EXPECT_TRUE(
      Has(lines, "UPDTMSysGetPartitionInfo(): fail to get partition information, errno = 25"));
  EXPECT_TRUE(Has(lines, "updater: fail to initialize patch info"));
  unlink(Device(0).c_str());
  log.Reset();
  EXPECT_EQ(UPDTMSysFlashUpdate(), 19);
  EXPECT_TRUE(Has(Lines(log), "UPDTMSysGetPartitionInfo(): fail to open /dev/mtd0, errno = 2"));
}

TEST_F(MtdFlash, RedBootPatchInfoNeedsTheDirectorysGeometry) {
  UPDT_FIS_ENTRY fis[2] = {};
  strcpy(fis[0].name, "RedBoot");
  strcpy(fis[1].name, "FIS Directory");
  testbed::LogCursor log;
  EXPECT_EQ(UPDTInitPatchInfo(nullptr, 2), -1);
  EXPECT_EQ(UPDTInitPatchInfo(fis, 2), -1);  // not in the kernel's list
  testbed::WriteFile("/proc/mtd", "mtd1: 00008000 00004000 \"FIS Directory\"\n");
  EXPECT_EQ(UPDTInitPatchInfo(fis, 2), -1);  // a plain file has no geometry
  auto lines = Lines(log);
  EXPECT_TRUE(Has(lines, "UPDTInitPatchInfo(): parameter error "));
  EXPECT_TRUE(Has(lines, "ZARNMTDGetDeviceInfo(): fail to get mtd size, errno = 25"));
  int refusals = 0;
  for (const auto &l : lines) refusals += l == "UPDTInitPatchInfo(): fail to get device info";
  EXPECT_EQ(refusals, 2);
}

}  // namespace
