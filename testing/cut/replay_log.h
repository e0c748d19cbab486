// The log a device-mapper log-writes target keeps of every write to the
// device below it, in the order the writes completed, and the crash states
// it allows: the device as it was, with every write before a flush, and any
// part of the writes the disk had only in its cache when the power went.
//
// The log device begins with a super block (magic, version, the number of
// entries, the sector size), then, from the next sector, one entry a write:
// a sector of its own (sector, sector count, flags, data length, and a
// mark's name right behind them), then the written sectors themselves
// (none for a discard or a mark).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace replay {

constexpr uint64_t kFlush = 1 << 0;
constexpr uint64_t kFua = 1 << 1;
constexpr uint64_t kDiscard = 1 << 2;
constexpr uint64_t kMark = 1 << 3;
constexpr uint64_t kMetadata = 1 << 4;

struct Entry {
  uint64_t sector = 0;  // in 512-byte sectors of the logged device
  uint64_t count = 0;   // 512-byte sectors written
  uint64_t flags = 0;
  std::string mark;     // the name of a mark
  size_t data = 0;      // offset of the written bytes in the log
};

struct Log {
  std::string bytes;  // the whole log device
  std::vector<Entry> entries;
  const char *Data(const Entry &e) const { return bytes.data() + e.data; }
};

// Parses the image of a log device; false, with why in error, for a log
// that is not whole (a bad super block, an entry past the end).
bool ParseLog(std::string bytes, Log *log, std::string *error);
bool ReadLog(const std::string &path, Log *log, std::string *error);

// Index of the first mark named name, or -1.
long FindMark(const Log &log, const std::string &name);

// One crash state: entries [0, prefix) all on the device, and of the ones
// after, those listed in extra.
struct State {
  size_t prefix = 0;
  std::vector<size_t> extra;
  std::string Describe() const;
};

// The states of the entries in [from, to): one at every flush point (all
// that came before the flush is on the device; a write that carries the
// flush is there only with FUA), and, for each flush epoch that has writes
// not yet flushed, `subsets` seeded random choices of them (each kept with
// even odds). A write with FUA is on the device once it completed, but the
// power may go before that, so it is a choice like the others.
std::vector<State> CrashStates(const Log &log, size_t from, size_t to, unsigned seed, int subsets);

// The device's 512-byte sectors that the log writes, and, for a state, the
// entry whose bytes each of them holds (-1: untouched, as it was).
class SectorMap {
 public:
  explicit SectorMap(const Log &log);
  std::vector<long> Owners(const State &state) const;
  // A hash of the device's content in the state: equal states, equal hash.
  uint64_t Hash(const std::vector<long> &owners) const;
  const std::vector<uint64_t> &sectors() const { return sectors_; }
  // The bytes of the i-th sector of sectors() as entry holds them.
  const char *Bytes(size_t i, long entry) const;

 private:
  void Apply(size_t entry, std::vector<long> *owners) const;
  uint64_t SectorHash(size_t i, long entry) const;
  const Log &log_;
  std::vector<uint64_t> sectors_;     // sorted
  std::vector<uint64_t> sectorHash_;  // of each 512 bytes of the log
};

}  // namespace replay
