// The eight-partition flash device in a generic-kernel guest: the platform's
// CUSE stand-in serving "/dev/mtd0" ... "/dev/mtd7" over a host-made backing
// disk, its partitions listed in the kernel's "/proc/mtd" under the boot
// images' names, and host-side reads of the backing disk once the guest is
// down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "generic_lane.h"

namespace lane {

constexpr uint32_t kUnit = 16384;
constexpr uint32_t kUnits = 967;
constexpr size_t kTableAt = size_t{kUnit} * kUnits;

struct Partition {
  uint32_t blocks;
  std::string data;
};

// What a partition holds at first: partition i has (i + 1) * 1000 bytes of
// the letter 'a' + i.
std::vector<Partition> Layout();

class FlashDevice : public Generic {
 protected:
  FlashDevice();
  // The backing disk of Layout() as the guest's first disk.
  void AttachFlash();
  // The platform's device stand-in for each partition.
  void StartDevices();
  // AttachFlash, boot, StartDevices.
  void Start();
  // The platform's driver lists its partitions in the kernel's "/proc/mtd"
  // under the boot images' names; CUSE devices are not in that list, so a
  // copy of what the driver's would say, "/etc/mtd-list", is laid over it.
  void ListPartitions();
  void Settle();
  // The first bytes of a partition, as the guest reads them.
  std::string Peek(int i);
  // The backing disk's table once the guest is down: {size, data length}.
  std::vector<std::pair<uint32_t, uint32_t>> Table();
  // The table against the sizes in blocks and the data lengths.
  void ExpectTable(const uint32_t (&blocks)[8], const uint32_t (&lengths)[8]);
  // The layout, data lengths and bytes of the flash as they were before the
  // first write (flash: the backing disk's flash bytes then).
  void ExpectOldFlash(const std::string& flash);

  std::string backing_;
};

}  // namespace lane
