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

void PutLE32(std::string& bytes, size_t at, uint32_t value) {
  for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
}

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
    guest_.CarryModule("block2mtd");
  }
  void Start() {
    image_ = RedBootImage();
    guest_.AddDisk(image_);
    BootAndWait();
    Run("load_module block2mtd block2mtd=/dev/vda,64Ki");
    Run("fis_layout /dev/mtd0 " + std::to_string(kLayout.back().offset));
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

}  // namespace
}  // namespace lane
