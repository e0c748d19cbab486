#include "ram_size.h"

namespace {
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kSmallUnit = 64 * kMiB;
}  // namespace

// A guest never sees all of its memory (the kernel keeps some), so the
// profile sizes are reached by counting the unit in progress as whole.
uint32_t RamSizeMiB(uint64_t bytes) {
  uint64_t unit = bytes <= kGiB ? kSmallUnit : kGiB;
  return static_cast<uint32_t>((bytes / unit + 1) * unit / kMiB);
}
