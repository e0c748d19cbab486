// A RedBoot flash: block2mtd over a host-made image whose FIS directory
// describes the partitions; the guest reads that directory off the flash and
// names each partition with mtdpart, as the boot loader's table would.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "generic_lane.h"

namespace lane {
namespace {

constexpr uint32_t kBlock = 0x10000;   // erase block of the flash
constexpr uint32_t kFlash = 0x800000;  // 8 MiB
constexpr uint32_t kBase = 0x50000000; // where the flash lies in the boot loader's map

struct FisEntry {
  std::string name;
  uint32_t offset, size, dataLength;
  char fill;  // the partition's data
};

const std::vector<FisEntry> kLayout = {
    {"RedBoot", 0x000000, 0x040000, 0x30000, 'R'},
    {"zImage", 0x040000, 0x1C0000, 0x150000, 'z'},
    {"rd.gz", 0x200000, 0x580000, 0x400000, 'r'},
    {"vendor", 0x780000, 0x060000, 0x100, 'v'},
    {"RedBoot Config", 0x7E0000, 0x010000, 0x1000, 'c'},
    {"FIS Directory", 0x7F0000, 0x010000, 0x0, '\xFF'},
};

// The flash image: each partition's data, erased bytes elsewhere, and the
// FIS directory, one 256-byte entry per partition, in its last block.
std::string RedBootImage() {
  std::string flash(kFlash, '\xFF');
  size_t dir = kLayout.back().offset;
  for (size_t i = 0; i < kLayout.size(); ++i) {
    const FisEntry& e = kLayout[i];
    if (e.dataLength > 0) flash.replace(e.offset, e.dataLength, e.dataLength, e.fill);
    size_t at = dir + 256 * i;
    flash.replace(at, 256, 256, '\0');
    flash.replace(at, e.name.size(), e.name);
    PutLE32(flash, at + 16, kBase + e.offset);  // flash_base
    PutLE32(flash, at + 20, 0);                 // mem_base
    PutLE32(flash, at + 24, e.size);
    PutLE32(flash, at + 28, 0);                 // entry point
    PutLE32(flash, at + 32, e.dataLength);
  }
  std::string path = std::string(testing::TempDir()) + "/redboot.img";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << flash;
  return path;
}

// fis_layout MTD OFFSET: a partition for every entry of the FIS directory at
// OFFSET of MTD, placed relative to the first entry's flash address.
constexpr const char* kFisLayout = R"sh(
fis_layout() {
  local dev=$1 at=$2 base= name
  while :; do
    name=$(dd if="$dev" bs=256 skip=$((at / 256)) count=1 2>/dev/null | head -c 16 | tr -d '\000\377')
    [ -n "$name" ] || break
    set -- $(od -An -tu4 -j $((at + 16)) -N 12 "$dev")
    [ -n "$base" ] || base=$1
    mtdpart add "$dev" "$name" $(($1 - base)) $3 || return 1
    at=$((at + 256))
  done
}
)sh";

class RedBoot : public Generic {
 protected:
  RedBoot() {
    guest_.AddFile("/usr/sbin/mtdpart", "/usr/sbin/mtdpart");
    guest_.AddText("/etc/guest.sh", kFisLayout);
    guest_.AddFile(MTD_PROBE_PATH, "/usr/bin/mtd-probe");
    // The guest's busybox has no cksum; the updater compares with this one.
    guest_.AddFile("/usr/bin/cksum", "/usr/bin/cksum");
    guest_.CarryModule("block2mtd");
  }
  void Start() {
    image_ = RedBootImage();
    guest_.AddDisk(image_);
    BootAndWait();
    Run("load_module block2mtd block2mtd=/dev/vda,64Ki");
    Run("fis_layout /dev/mtd0 " + std::to_string(kLayout.back().offset));
  }
  // Where RedBoot runs, its own partition is the first MTD device: here
  // "/dev/mtd0" is made to lead to the "RedBoot" partition.
  void RedBootFirst() {
    Run("rm /dev/mtd0 && mknod /dev/mtd0 c $(tr : ' ' < /sys/class/mtd/mtd1/dev)");
    Run("syslogd -O /dev/console && mkdir -p /tmp/pkg");
  }
  // A package image of count bytes of one letter.
  void PackageImage(const std::string& name, int count, char letter) {
    Run("head -c " + std::to_string(count) + " /dev/zero | tr '\\000' " + letter + " > /tmp/pkg/" +
        name);
  }
  // The probe's lines from "probe: " on, up to and including the one that
  // begins with last.
  std::vector<std::string> ProbeLines(const std::string& command, const std::string& last) {
    guest_.Type(command);
    std::vector<std::string> lines;
    while (std::optional<std::string> line = guest_.WaitLine("probe: ", kStep)) {
      lines.push_back(*line);
      if (line->rfind(last, 0) == 0) break;
    }
    return lines;
  }
  std::string image_;
};

TEST_F(RedBoot, TheFisDirectoryNamesThePartitions) {
  Start();
  std::vector<std::string> want = {R"(dev:    size   erasesize  name)",
                                   R"(mtd0: 00800000 00010000 "block2mtd: /dev/vda")"};
  for (size_t i = 0; i < kLayout.size(); ++i) {
    char line[80];
    snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%s\"", i + 1, kLayout[i].size, kBlock,
             kLayout[i].name.c_str());
    want.push_back(line);
  }
  EXPECT_EQ(GuestLines("/proc/mtd"), want);
  // The geometry the flash code reads off the FIS directory's partition
  // (block2mtd calls itself RAM).
  guest_.Type("hw-probe mtdinfo /dev/mtd6");
  EXPECT_EQ(guest_.WaitLine("probe: mtdinfo ", kStep),
            "0 type=1 size=65536 erasesize=65536 writesize=1")
      << guest_.Console();
  // Each partition holds its own bytes.
  guest_.Type("echo guest: $(head -c 3 /dev/mtd1) $(head -c 3 /dev/mtd3) $(head -c 3 /dev/mtd5)");
  EXPECT_EQ(guest_.WaitLine("guest: ", kStep), "RRR rrr ccc");
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();
}

// RedBoot's own image equal to the flash once padded: not written; the
// kernel and the root image fit; the vendor image is not in the package.
// Every partition is backed up whole.
TEST_F(RedBoot, PatchInformationAndBackupOnTheFlash) {
  Start();
  RedBootFirst();
  PackageImage("RedBoot.msys", 0x30000, 'R');
  PackageImage("zImage", 0x100000, 'Z');
  PackageImage("rd.gz", 0x300000, 'D');
  EXPECT_EQ(ProbeLines("mtd-probe redboot /tmp/pkg", "backup "),
            (std::vector<std::string>{
                "directory 6",
                "patchinfo 0 erase=0x10000",
                "row RedBoot start=0x50000000 partition=0x40000 size=0x30000 balance=1 write=0",
                "row zImage start=0x50040000 partition=0x1c0000 size=0x100000 balance=12 write=1",
                "row rd.gz start=0x50200000 partition=0x580000 size=0x300000 balance=40 write=1",
                "row vendor start=0x50780000 partition=0x60000 size=0x100 balance=5 write=0",
                "backup 0",
            }))
      << guest_.Console();
  Run("cmp /tmp/pkg/b@ckup/mtd_RedBoot /dev/mtd1 && cmp /tmp/pkg/b@ckup/mtd_zImage /dev/mtd2 &&"
      " cmp '/tmp/pkg/b@ckup/mtd_RedBoot Config' /dev/mtd5 &&"
      " cmp '/tmp/pkg/b@ckup/mtd_FIS Directory' /dev/mtd6");
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();
}

// A RedBoot image that differs is written; a kernel that no longer fits
// takes its blocks from the root image's partition, which moves up.
TEST_F(RedBoot, AnImageThatNoLongerFitsResizesThePartitions) {
  Start();
  RedBootFirst();
  PackageImage("RedBoot.msys", 0x30000, 'S');
  PackageImage("zImage", 0x200000, 'Z');
  PackageImage("rd.gz", 0x300000, 'D');
  EXPECT_EQ(ProbeLines("mtd-probe redboot /tmp/pkg", "adjust "),
            (std::vector<std::string>{
                "directory 6",
                "patchinfo 0 erase=0x10000",
                "row RedBoot start=0x50000000 partition=0x40000 size=0x30000 balance=1 write=1",
                "row zImage start=0x50040000 partition=0x1c0000 size=0x200000 balance=-4 write=1",
                "row rd.gz start=0x50200000 partition=0x580000 size=0x300000 balance=40 write=1",
                "row vendor start=0x50780000 partition=0x60000 size=0x100 balance=5 write=0",
                "backup 0",
                "adjust 0",
            }))
      << guest_.Console();
  EXPECT_EQ(ProbeLines("", "row vendor"),
            (std::vector<std::string>{
                "row RedBoot start=0x50000000 partition=0x40000 size=0x30000 balance=1 write=1",
                "row zImage start=0x50040000 partition=0x200000 size=0x200000 balance=0 write=1",
                "row rd.gz start=0x50240000 partition=0x540000 size=0x300000 balance=36 write=1",
                "row vendor start=0x50780000 partition=0x60000 size=0x100 balance=5 write=0",
            }))
      << guest_.Console();
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();
}

}  // namespace
}  // namespace lane
