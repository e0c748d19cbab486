// The eight-partition flash device "/dev/mtd0" ... "/dev/mtd7" as the
// platform's CUSE stand-in over a host-made backing disk: partitions read
// and written with dd as the updater does, and the driver's format and
// partition requests made by the updater's own code.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "generic_lane.h"

namespace lane {
namespace {

constexpr uint32_t kUnit = 16384;
constexpr uint32_t kUnits = 967;
constexpr size_t kTableAt = size_t{kUnit} * kUnits;

struct Partition {
  uint32_t blocks;
  std::string data;
};

// What a partition holds at first: partition i has (i + 1) * 1000 bytes of
// the letter 'a' + i.
std::vector<Partition> Layout() {
  std::vector<Partition> parts;
  const uint32_t blocks[8] = {16, 4, 8, 200, 300, 100, 50, 20};
  for (int i = 0; i < 8; ++i)
    parts.push_back({blocks[i], std::string(static_cast<size_t>(i + 1) * 1000, char('a' + i))});
  return parts;
}

void PutLE32(std::string& bytes, size_t at, uint32_t value) {
  for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
}

// The backing disk: the flash, then its table, padded to whole sectors.
std::string Backing(const std::vector<Partition>& parts) {
  std::string bytes(kTableAt + 4096, '\xFF');
  size_t start = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    bytes.replace(start, parts[i].data.size(), parts[i].data);
    PutLE32(bytes, kTableAt + 8 * i, parts[i].blocks * kUnit);
    PutLE32(bytes, kTableAt + 8 * i + 4, static_cast<uint32_t>(parts[i].data.size()));
    start += size_t{parts[i].blocks} * kUnit;
  }
  std::string path = std::string(testing::TempDir()) + "/flash.img";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

class Flash : public Generic {
 protected:
  Flash() {
    guest_.AddFile(ZARNFLASH_CUSE_PATH, "/usr/bin/zarnflash-cuse");
    guest_.AddFile(MTD_PROBE_PATH, "/usr/bin/mtd-probe");
    guest_.AddModule("cuse");
  }
  void Start() {
    backing_ = Backing(Layout());
    guest_.AddDisk(backing_);
    BootAndWait();
    Run("mkdir -p /run/zarnplatform");
    for (int i = 0; i < 8; ++i)
      StartDevice("zarnflash-cuse /dev/vda " + std::to_string(i), "/dev/mtd" + std::to_string(i));
  }
  // The guest's view of a partition: its length and its first bytes.
  std::string Peek(int i) {
    guest_.Type("echo guest: peek $(wc -c < /dev/mtd" + std::to_string(i) + ") $(head -c 3 /dev/mtd" +
                std::to_string(i) + ")");
    return guest_.WaitLine("guest: peek ", kStep).value_or("(none)");
  }
  std::string backing_;
};

TEST_F(Flash, PartitionsAreReadAndWrittenWithDd) {
  Start();
  EXPECT_EQ(Peek(0), "1000 aaa");
  EXPECT_EQ(Peek(7), "8000 hhh");
  // A backup and a rewrite, with the block size the updater uses.
  Run("dd if=/dev/mtd3 of=/tmp/mtd_3 bs=16384 2>/dev/null && cmp /tmp/mtd_3 /dev/mtd3");
  Run("printf new > /tmp/img && dd if=/tmp/img of=/dev/mtd3 bs=16384 2>/dev/null");
  EXPECT_EQ(Peek(3), "3 new");
  Run("dd if=/tmp/mtd_3 of=/dev/mtd3 bs=16384 2>/dev/null && cmp /tmp/mtd_3 /dev/mtd3");
  // Larger than its partition: refused past the end.
  guest_.Type("dd if=/dev/zero of=/dev/mtd7 bs=16384 count=21 2>/dev/null; echo guest: full $?");
  EXPECT_EQ(guest_.WaitLine("guest: full ", kStep), "1");
  EXPECT_EQ(Peek(7), "327680");
  // A write that fails half-way leaves what it got through.
  Run("echo '{\"fail_write\": {\"partition\": 4, \"after\": 32768}}' > /run/zarnplatform/flash.json");
  guest_.Type("dd if=/dev/zero of=/dev/mtd4 bs=16384 count=5 2>/dev/null; echo guest: half $?");
  EXPECT_EQ(guest_.WaitLine("guest: half ", kStep), "1");
  EXPECT_EQ(Peek(4), "32768");
  EXPECT_TRUE(guest_.Shutdown(kStep)) << guest_.Console();

  // The other partitions are as they were, in place.
  std::vector<Partition> parts = Layout();
  EXPECT_EQ(ReadBytes(backing_, 0, 1000), parts[0].data);
  EXPECT_EQ(ReadBytes(backing_, size_t{16 + 4 + 8} * kUnit, 4000), parts[3].data);
}

TEST_F(Flash, TheUpdaterFormatsAndPartitionsTheDevice) {
  Start();
  guest_.Type("mtd-probe format 10 20 30 40 50 60 70 80");
  EXPECT_EQ(guest_.WaitLine("probe: format ", kStep), "0") << guest_.Console();
  EXPECT_EQ(Peek(0), "0");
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

}  // namespace
}  // namespace lane
