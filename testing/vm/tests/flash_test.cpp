// The eight-partition flash device: partitions read and written with dd as
// the updater does, the driver's format and partition requests made by the
// updater's own code, and the flash phase's sequence called by a small
// program in the guest.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "flash_lane.h"

namespace lane {
namespace {

class Flash : public FlashDevice {
 protected:
  Flash() { guest_.AddFile(MTD_PROBE_PATH, "/usr/bin/mtd-probe"); }
  // The package of kPackageScript, changed by prepare: what the flash
  // phase's sequence returns.
  std::optional<std::string> Patch(const std::string& prepare,
                                   const std::string& mode = "msys") {
    Run(prepare.empty() ? "package" : "package && " + prepare);
    guest_.Type("mtd-probe " + mode + " /tmp/pkg");
    return guest_.WaitLine("probe: msys ", Ms(60000));
  }
  // The device with its partitions listed and the package script in the
  // guest.
  void StartPackaged();
  void RollsBack(const std::string& prepare, bool laterStep);
};

TEST_F(Flash, PartitionsAreReadAndWrittenWithDd) {
  Start();
  EXPECT_EQ(Peek(0), "aaa");
  EXPECT_EQ(Peek(7), "hhh");
  // A partition reads whole; a backup and a rewrite, with the block size
  // the updater uses.
  Run("[ $(wc -c < /dev/mtd1) = 65536 ]");
  Run("dd if=/dev/mtd3 of=/tmp/mtd_3 bs=16384 2>/dev/null && cmp /tmp/mtd_3 /dev/mtd3");
  Run("printf new > /tmp/img && dd if=/tmp/img of=/dev/mtd3 bs=16384 2>/dev/null");
  EXPECT_EQ(Peek(3), "new");
  Run("printf dd > /tmp/img && dd if=/tmp/img of=/dev/mtd2 bs=16384 2>/dev/null");
  // Larger than its partition: refused past the end.
  guest_.Type("dd if=/dev/zero of=/dev/mtd7 bs=16384 count=21 2>/dev/null; echo guest: full $?");
  EXPECT_EQ(guest_.WaitLine("guest: full ", kStep), "1");
  // A write that fails half-way leaves what it got through.
  Run("echo '{\"fail_write\": {\"partition\": 4, \"after\": 32768}}' > /run/zarnplatform/flash.json");
  guest_.Type("dd if=/dev/zero of=/dev/mtd4 bs=16384 count=5 2>/dev/null; echo guest: half $?");
  EXPECT_EQ(guest_.WaitLine("guest: half ", kStep), "1");
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();

  // Data lengths where the writes ended; the untouched partitions as they
  // were, in place.
  std::vector<Partition> parts = Layout();
  std::vector<std::pair<uint32_t, uint32_t>> table = Table();
  ASSERT_EQ(table.size(), 8u);
  EXPECT_EQ(table[2], std::make_pair(8 * kUnit, 2u));
  EXPECT_EQ(table[4], std::make_pair(300 * kUnit, 32768u));
  EXPECT_EQ(table[7], std::make_pair(20 * kUnit, 20 * kUnit));
  EXPECT_EQ(table[5], std::make_pair(100 * kUnit, 6000u));
  EXPECT_EQ(ReadBytes(backing_, 0, 1000), parts[0].data);
  EXPECT_EQ(ReadBytes(backing_, size_t{16 + 4 + 8 + 200 + 300} * kUnit, 6000), parts[5].data);
}

TEST_F(Flash, TheUpdaterFormatsAndPartitionsTheDevice) {
  Start();
  guest_.Type("mtd-probe format 10 20 30 40 50 60 70 80");
  EXPECT_EQ(guest_.WaitLine("probe: format ", kStep), "0") << guest_.Console();
  EXPECT_EQ(Peek(0), "\xFF\xFF\xFF");
  Run("printf abc | dd of=/dev/mtd7 bs=16384 2>/dev/null");
  // More blocks than the device has: formatted, then refused.
  guest_.Type("mtd-probe format 900 10 10 10 10 10 10 10");
  EXPECT_EQ(guest_.WaitLine("probe: format ", kStep), "-1") << guest_.Console();
  guest_.Type("mtd-probe format 10 20 30 40 50 60 70 80");
  EXPECT_EQ(guest_.WaitLine("probe: format ", kStep), "0") << guest_.Console();
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();

  std::string table = ReadBytes(backing_, kTableAt, 64);
  std::string want(64, '\0');
  for (uint32_t i = 0; i < 8; ++i) PutLE32(want, 8 * i, (i + 1) * 10 * kUnit);
  EXPECT_EQ(table, want);
  EXPECT_EQ(ReadBytes(backing_, 0, kTableAt), std::string(kTableAt, '\xFF'));
}

// The flash phase's sequence on the device: the package's images written,
// the rest kept.
TEST_F(Flash, TheUpdaterPatchesThePartitions) {
  ListPartitions();
  Start();
  Settle();
  Run("mkdir -p /tmp/pkg && head -c 5000 /dev/zero | tr '\\000' Z > /tmp/pkg/zImage");
  Run("head -c 2000 /dev/zero | tr '\\000' D > /tmp/pkg/rd.gz");
  guest_.Type("mtd-probe msys /tmp/pkg");
  EXPECT_EQ(guest_.WaitLine("probe: msys ", Ms(60000)), "0") << guest_.Console();
  EXPECT_EQ(Peek(0), "ZZZ");
  EXPECT_EQ(Peek(1), "DDD");
  // The backup stays until the update has ended well.
  Run("[ -e /tmp/pkg/b@ckup/mtd_zImage ]");
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();

  // The same layout; the other partitions untouched.
  std::vector<Partition> parts = Layout();
  std::vector<std::pair<uint32_t, uint32_t>> table = Table();
  ASSERT_EQ(table.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(table[i].first, parts[i].blocks * kUnit) << i;
  EXPECT_EQ(table[0].second, 5000u);
  EXPECT_EQ(table[2].second, 3000u);
  EXPECT_EQ(ReadBytes(backing_, size_t{16 + 4} * kUnit, 3000), parts[2].data);
}

// A package whose rd.gz no longer fits its partition; every row has its
// image, of the letter 'A' + row.
constexpr const char* kPackageScript = R"sh(
package() {
  local i=0 name
  mkdir -p /tmp/pkg
  for name in zImage rd.gz vender grub_cksum.zarn hda1.tgz updater VERSION checksum.zarn; do
    head -c 3000 /dev/zero | tr '\000' "$(printf "\\$(printf %o $((65 + i)))")" > /tmp/pkg/$name
    i=$((i + 1))
  done
  head -c 100000 /dev/zero | tr '\000' B > /tmp/pkg/rd.gz
  head -c 40000 /dev/zero | tr '\000' F > /tmp/pkg/updater
}
)sh";

void Flash::StartPackaged() {
  ListPartitions();
  guest_.AddText("/etc/guest.sh", kPackageScript);
  Start();
}

TEST_F(Flash, AnImageThatNoLongerFitsRepartitionsTheDevice) {
  StartPackaged();
  Settle();
  EXPECT_EQ(Patch(""), "0") << guest_.Console();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Peek(i), std::string(3, char('A' + i))) << i;
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();

  // rd.gz takes three blocks from the partition with the most to spare.
  ExpectTable({16, 7, 8, 200, 297, 100, 50, 20},
              {3000, 100000, 3000, 3000, 3000, 40000, 3000, 3000});
}

// The partition that gives rd.gz its blocks has no image in the package: it
// gets back the data it held, which fits the smaller partition; its whole
// old partition would not.
TEST_F(Flash, ADonorWithoutAnImageKeepsItsData) {
  StartPackaged();
  Settle();
  EXPECT_EQ(Patch("rm /tmp/pkg/hda1.tgz"), "0") << guest_.Console();
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();

  ExpectTable({16, 7, 8, 200, 297, 100, 50, 20},
              {3000, 100000, 3000, 3000, 5000, 40000, 3000, 3000});
  EXPECT_TRUE(ReadBytes(backing_, size_t{16 + 7 + 8 + 200} * kUnit, 5000) == Layout()[4].data);
}

// After prepare changed the package, the write fails half-way in the
// updater's partition, or a later step of the update fails once it is
// written: the old layout and the old data lengths come back, every
// partition byte for byte as it was, so that the next update counts what
// each one holds.
void Flash::RollsBack(const std::string& prepare, bool laterStep) {
  StartPackaged();
  std::string flash = ReadBytes(backing_, 0, kTableAt);
  Settle();
  if (laterStep) {
    EXPECT_EQ(Patch(prepare, "msys-then-fail"), "0") << guest_.Console();
    EXPECT_EQ(guest_.WaitLine("probe: rollback ", Ms(60000)), "0") << guest_.Console();
  } else {
    Run("echo '{\"fail_write\": {\"partition\": 5, \"after\": 16384, \"times\": 1}}'"
        " > /run/zarnplatform/flash.json");
    EXPECT_EQ(Patch(prepare), "16") << guest_.Console();
  }
  Run("[ ! -e /tmp/pkg/b@ckup ]");
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();
  ExpectOldFlash(flash);
}

// rd.gz no longer fits: the flash was re-partitioned.
TEST_F(Flash, AWriteThatFailsHalfWayIsRolledBack) { RollsBack("", false); }

// Every image fits: partitions 0 to 4 were written over.
TEST_F(Flash, AWriteThatFailsOnTheOldLayoutIsRolledBack) {
  RollsBack("head -c 3000 /dev/zero | tr '\\000' B > /tmp/pkg/rd.gz", false);
}

// The flash re-partitioned and every partition written, then the update
// fails in a later step (the System Migration copy, staging, the factory
// step).
TEST_F(Flash, ALaterFailureOfTheUpdateRollsTheFlashBack) { RollsBack("", true); }

// A run cut once the flash is re-partitioned and written (the probe ends
// with neither the update's end nor its roll-back): the next run, with no
// image left to write, finds the state and brings back the old layout, data
// lengths and bytes from the kept backup instead of backing up the new flash.
TEST_F(Flash, ARunCutAfterTheWriteIsUndoneByTheNext) {
  StartPackaged();
  std::string flash = ReadBytes(backing_, 0, kTableAt);
  Settle();
  EXPECT_EQ(Patch(""), "0") << guest_.Console();
  Run("[ -e /tmp/pkg/b@ckup/state ]");
  Run("cd /tmp/pkg && rm zImage rd.gz vender grub_cksum.zarn hda1.tgz updater VERSION "
      "checksum.zarn && cd /");
  guest_.Type("mtd-probe msys /tmp/pkg");
  EXPECT_EQ(guest_.WaitLine("probe: msys ", Ms(60000)), "0") << guest_.Console();
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();
  ExpectOldFlash(flash);
}

}  // namespace
}  // namespace lane
