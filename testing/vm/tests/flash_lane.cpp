/*
 * Builds the flash device's backing image on the host and reads it back once the guest is down.
 * Backing lays Layout's partitions one after another from offset 0, each taking blocks * kUnit
 * bytes. At kTableAt it writes one eight-byte little-endian row per partition: its size in bytes,
 * then its data length. Start attaches that image before the boot and starts one device per
 * partition after it.
 */
#include "flash_lane.h"

#include <cstdio>
#include <fstream>

namespace lane {

namespace {

// The backing disk: the flash, then its table, padded to whole sectors.
std::string Backing(const std::vector<Partition>& parts) {
  // Unwritten flash and the padding read as 0xFF; the table's 64 bytes open the 4096 bytes past
  // kTableAt.
  std::string bytes(kTableAt + 4096, '\xFF');
  size_t start = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    bytes.replace(start, parts[i].data.size(), parts[i].data);
    PutLE32(bytes, kTableAt + 8 * i, parts[i].blocks * kUnit);
    PutLE32(bytes, kTableAt + 8 * i + 4, static_cast<uint32_t>(parts[i].data.size()));
    // Partition 3, for example, starts at (16 + 4 + 8) * 16384 = 458752 and holds 4000 bytes of
    // 'd'.
    start += size_t{parts[i].blocks} * kUnit;
  }
  std::string path = std::string(testing::TempDir()) + "/flash.img";
  // Truncated on each call, so every test starts from a fresh image at the same path.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

}  // namespace

std::vector<Partition> Layout() {
  std::vector<Partition> parts;
  const uint32_t blocks[8] = {16, 4, 8, 200, 300, 100, 50, 20};
  for (int i = 0; i < 8; ++i)
    parts.push_back({blocks[i], std::string(static_cast<size_t>(i + 1) * 1000, char('a' + i))});
  return parts;
}

FlashDevice::FlashDevice() {
  guest_.AddFile(ZARNFLASH_CUSE_PATH, "/usr/bin/zarnflash-cuse");
  guest_.AddModule("cuse");
  guest_.AddModule("mtd");
}

void FlashDevice::AttachFlash() {
  backing_ = Backing(Layout());
  guest_.AddDisk(backing_);
}

void FlashDevice::StartDevices() {
  // Tests write flash.json into this directory to make the devices' writes fail.
  Run("mkdir -p /run/zarnplatform");
  for (int i = 0; i < 8; ++i)
    StartDevice("zarnflash-cuse /dev/vda " + std::to_string(i), "/dev/mtd" + std::to_string(i));
}

void FlashDevice::Start() {
  AttachFlash();
  BootAndWait();
  StartDevices();
}

void FlashDevice::ListPartitions() {
  const char* const names[8] = {"zImage",  "rd.gz",   "vendor",  "grub_cksum.zarn",
                                "hda1.tgz", "updater", "VERSION", "checksum.zarn"};
  std::vector<Partition> parts = Layout();
  std::string list = "dev:    size   erasesize  name\n";
  for (int i = 0; i < 8; ++i) {
    char line[96];
    // Partition 0's row reads mtd0: 00040000 00004000 "zImage", since its 16 blocks are 262144
    // bytes.
    snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", i, parts[i].blocks * kUnit, kUnit,
             names[i]);
    list += line;
  }
  guest_.AddText("/etc/mtd-list", list);
}

void FlashDevice::Settle() {
  Run("mount --bind /etc/mtd-list /proc/mtd");
  Run("syslogd -O /dev/console");
}

std::string FlashDevice::Peek(int i) {
  guest_.Type("echo guest: peek $(head -c 3 /dev/mtd" + std::to_string(i) + ")");
  // A timeout yields "(none)" instead of failing here.
  return guest_.WaitLine("guest: peek ", kStep).value_or("(none)");
}

std::vector<std::pair<uint32_t, uint32_t>> FlashDevice::Table() {
  std::string bytes = ReadBytes(backing_, kTableAt, 64);
  std::vector<std::pair<uint32_t, uint32_t>> table;
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(bytes[at + b]);
    return v;
  };
  // A short read leaves the table empty, which ExpectTable's size check then reports.
  for (size_t i = 0; i < 8 && bytes.size() == 64; ++i) table.push_back({le32(8 * i), le32(8 * i + 4)});
  return table;
}

void FlashDevice::ExpectTable(const uint32_t (&blocks)[8], const uint32_t (&lengths)[8]) {
  std::vector<std::pair<uint32_t, uint32_t>> table = Table();
  ASSERT_EQ(table.size(), 8u);
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(table[i], std::make_pair(blocks[i] * kUnit, lengths[i])) << i;
}

void FlashDevice::ExpectOldFlash(const std::string& flash) {
  std::vector<Partition> parts = Layout();
  uint32_t blocks[8], lengths[8];
  for (size_t i = 0; i < 8; ++i) {
    blocks[i] = parts[i].blocks;
    lengths[i] = static_cast<uint32_t>(parts[i].data.size());
  }
  ExpectTable(blocks, lengths);
  // The whole flash area, data and the space after it, must match the snapshot byte for byte.
  EXPECT_TRUE(ReadBytes(backing_, 0, kTableAt) == flash);
}

}  // namespace lane
