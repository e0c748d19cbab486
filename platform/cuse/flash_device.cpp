// zarnflash-cuse BACKING INDEX: partition INDEX of the eight-partition flash
// device as the CUSE character device "/dev/mtd<INDEX>". One such process
// serves each partition; all of them share BACKING, a file or block device
// that holds the 967 erase units of 16384 bytes and, right after them, the
// partition table: eight little-endian pairs of 32-bit values {partition
// size, data length}, in bytes. Partitions lie one after the other in table
// order.
//
// A partition reads back as the data it holds (its data length); an open
// file that writes sets the data length to the end of what it wrote. Every
// partition device takes the driver's requests: format the 967 units (all
// bytes 0xFF, no partitions), partition into eight sizes in erase blocks,
// read the table. "flash.json" may make writes fail part-way:
// {"fail_write": {"partition": 3, "after": 32768}} fails every write to
// partition 3 beyond its first 32768 bytes with EIO.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cuse_device.h"
#include "fixture_file.h"
#include "zarnplatform_files.h"

namespace {

constexpr uint32_t kUnit = 16384;
constexpr uint32_t kUnits = 967;
constexpr int kPartitions = 8;
constexpr off_t kTableAt = static_cast<off_t>(kUnit) * kUnits;

constexpr unsigned kFormat = 0x40044d18;     // argument: the unit count, by value
constexpr unsigned kPartition = 0x40084d19;  // argument: eight sizes in erase blocks
constexpr unsigned kReadTable = 0x80084d1a;  // argument: eight {size, data length}

struct Table {
  uint32_t pair[kPartitions][2];  // size, data length
};

bool Full(ssize_t done, size_t want) { return done >= 0 && static_cast<size_t>(done) == want; }

class FlashDevice : public zarnplatform::CuseDevice {
 public:
  FlashDevice(int fd, int index) : fd_(fd), index_(index) {}

  bool IoctlShape(unsigned request, size_t &cbIn, size_t &cbOut) override {
    cbIn = cbOut = 0;
    switch (request) {
      case kFormat:
        return true;
      case kPartition:
        cbIn = kPartitions * sizeof(int32_t);
        return true;
      case kReadTable:
        cbOut = sizeof(Table);
        return true;
    }
    return false;
  }

  int Ioctl(unsigned request, uintptr_t arg, const void *in, void *out) override {
    if (request == kFormat) return arg == kUnits ? Format() : EINVAL;
    if (request == kPartition) return Partition(static_cast<const int32_t *>(in));
    Table table;
    if (!Load(table)) return EIO;
    memcpy(out, &table, sizeof table);
    return 0;
  }

  ssize_t Read(uint64_t pos, char *buf, size_t size) override {
    Table table;
    if (!Load(table)) return -EIO;
    uint64_t length = table.pair[index_][1];
    if (pos >= length) return 0;
    size = static_cast<size_t>(std::min<uint64_t>(size, length - pos));
    ssize_t n = pread(fd_, buf, size, static_cast<off_t>(Start(table) + pos));
    return n < 0 ? -errno : n;
  }

  ssize_t Write(uint64_t pos, const char *buf, size_t size) override {
    Table table;
    if (!Load(table)) return -EIO;
    uint64_t room = table.pair[index_][0];
    uint64_t failAt = FailAt();
    if (pos >= room) return -ENOSPC;
    if (pos >= failAt) return -EIO;
    size = static_cast<size_t>(std::min<uint64_t>({size, room - pos, failAt - pos}));
    ssize_t n = pwrite(fd_, buf, size, static_cast<off_t>(Start(table) + pos));
    return n < 0 ? -errno : n;
  }

  void Written(uint64_t end) override {
    Table table;
    if (!Load(table)) return;
    table.pair[index_][1] = static_cast<uint32_t>(end);
    Store(table);
  }

 private:
  uint64_t Start(const Table &table) const {
    uint64_t start = 0;
    for (int i = 0; i < index_; ++i) start += table.pair[i][0];
    return start;
  }

  bool Load(Table &table) const {
    if (!Full(pread(fd_, &table, sizeof table, kTableAt), sizeof table)) return false;
    uint64_t total = 0;
    for (auto &pair : table.pair) {
      pair[0] = le32toh(pair[0]);
      pair[1] = le32toh(pair[1]);
      total += pair[0];
    }
    return total <= kTableAt;
  }

  bool Store(Table table) const {
    for (auto &pair : table.pair) {
      pair[0] = htole32(pair[0]);
      pair[1] = htole32(pair[1]);
    }
    return Full(pwrite(fd_, &table, sizeof table, kTableAt), sizeof table) && fsync(fd_) == 0;
  }

  int Format() const {
    std::vector<char> erased(kUnit, static_cast<char>(0xFF));
    for (uint32_t u = 0; u < kUnits; ++u) {
      if (!Full(pwrite(fd_, erased.data(), kUnit, static_cast<off_t>(u) * kUnit), kUnit))
        return EIO;
    }
    return Store(Table{}) ? 0 : EIO;
  }

  int Partition(const int32_t *blocks) const {
    Table table{};
    int64_t total = 0;
    for (int i = 0; i < kPartitions; ++i) {
      if (blocks[i] < 0) return EINVAL;
      total += blocks[i];
      table.pair[i][0] = static_cast<uint32_t>(blocks[i]) * kUnit;
    }
    if (total > kUnits) return EINVAL;
    return Store(table) ? 0 : EIO;
  }

  // Where writes to this partition start failing, from "flash.json".
  uint64_t FailAt() const {
    Json::Value fixture;
    if (!zarnplatform::ReadFixture(ZARNPLATFORM_FLASH_FIXTURE, fixture)) return UINT64_MAX;
    const Json::Value &fail = fixture["fail_write"];
    int partition = -1, after = 0;
    if (!fail.isObject() || !zarnplatform::IntMember(fail, "partition", partition) ||
        !zarnplatform::IntMember(fail, "after", after) || partition != index_ || after < 0)
      return UINT64_MAX;
    return static_cast<uint64_t>(after);
  }

  int fd_;
  int index_;
};

}  // namespace

int main(int argc, char **argv) {
  char *end = nullptr;
  long index = argc == 3 ? strtol(argv[2], &end, 10) : -1;
  if (argc != 3 || end == argv[2] || *end != '\0' || index < 0 || index >= kPartitions) {
    fprintf(stderr, "usage: zarnflash-cuse BACKING INDEX (0-7)\n");
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "zarnflash-cuse: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  FlashDevice dev(fd, static_cast<int>(index));
  std::string name = "mtd" + std::to_string(index);
  return zarnplatform::ServeCuseDevice(name.c_str(), dev);
}
