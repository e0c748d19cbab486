/*
 * Turns the image of a log-writes device into a list of write entries, derives from them the crash
 * states the log allows, and maps each logged sector to the entry whose bytes it holds in a state.
 * ParseLog or ReadLog fills a Log, and CrashStates walks that Log's entries between flush points.
 * A SectorMap built on the Log keeps a reference to it, so the Log must outlive the map and stay
 * unchanged. Owners replays a state's entries onto the sorted sector list, and Hash folds the
 * per-sector hashes of that result into one value.
 */
#include "replay_log.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace replay {
namespace {

constexpr uint64_t kMagic = 0x6a736677736872ULL;
constexpr uint64_t kVersion = 1;
constexpr size_t kSector = 512;

// Little-endian read of `bytes` bytes starting at `at`: for example, 0x00 0x02 0x00 0x00 gives
// 512. The caller must check that the bytes lie inside the buffer.
uint64_t Le(const std::string &b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// 64-bit FNV-1a; a caller may pass a running hash as h to chain buffers.
uint64_t Fnv(const void *p, size_t n, uint64_t h = 1469598103934665603ULL) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  return h;
}

// A write that carries a flush without FUA is, itself, no more durable than
// the writes after the flush.
bool DurableItself(const Entry &e) { return (e.flags & kFua) != 0; }
bool HasData(const Entry &e) { return e.count > 0 && (e.flags & (kDiscard | kMark)) == 0; }

}  // namespace

bool ParseLog(std::string bytes, Log *log, std::string *error) {
  log->entries.clear();
  // The 28 bytes cover the fields read here, the last being the 4-byte sector size at offset 24.
  if (bytes.size() < 28 || Le(bytes, 0, 8) != kMagic || Le(bytes, 8, 8) != kVersion) {
    *error = "no log-writes super block";
    return false;
  }
  const uint64_t total = Le(bytes, 16, 8);
  const uint64_t size = Le(bytes, 24, 4);
  if (size < kSector || size % kSector != 0 || size > (1 << 16)) {
    *error = "bad sector size " + std::to_string(size);
    return false;
  }
  // The log counts sectors in its own units: with a size of 4096, scale is 8, so a logged sector 3
  // becomes 512-byte sector 24.
  const uint64_t scale = size / kSector;
  uint64_t at = size;
  for (uint64_t n = 0; n < total; ++n) {
    if (at + size > bytes.size()) {
      *error = "entry " + std::to_string(n) + " of " + std::to_string(total) + " lies past the end";
      return false;
    }
    Entry e;
    e.sector = Le(bytes, at, 8) * scale;
    e.count = Le(bytes, at + 8, 8) * scale;
    e.flags = Le(bytes, at + 16, 8);
    uint64_t markLen = Le(bytes, at + 24, 8);
    if (e.flags & kMark) {
      // The mark's name must fit behind the entry's 32-byte header in its own sector; the resize
      // then cuts it at the first NUL.
      if (markLen > size - 32) {
        *error = "entry " + std::to_string(n) + ": mark of " + std::to_string(markLen) + " bytes";
        return false;
      }
      e.mark = bytes.substr(at + 32, markLen);
      e.mark.resize(strnlen(e.mark.c_str(), e.mark.size()));
    }
    at += size;
    // The data offset lies right after the entry's sector, whether or not the entry has data.
    e.data = at;
    if (HasData(e)) {
      // The first test bounds e.count so that e.count * kSector cannot overflow in the second.
      if (e.count > bytes.size() / kSector || at + e.count * kSector > bytes.size()) {
        *error = "entry " + std::to_string(n) + ": data past the end";
        return false;
      }
      at += e.count * kSector;
    }
    log->entries.push_back(std::move(e));
  }
  log->bytes = std::move(bytes);
  return true;
}

bool ReadLog(const std::string &path, Log *log, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseLog(std::move(bytes), log, error);
}

long FindMark(const Log &log, const std::string &name) {
  for (size_t i = 0; i < log.entries.size(); ++i) {
    if ((log.entries[i].flags & kMark) && log.entries[i].mark == name) return static_cast<long>(i);
  }
  return -1;
}

std::string State::Describe() const {
  std::ostringstream out;
  out << "entries 0-" << prefix;
  if (!extra.empty()) {
    out << " and";
    for (size_t e : extra) out << " " << e;
  }
  return out.str();
}

std::vector<State> CrashStates(const Log &log, size_t from, size_t to, unsigned seed, int subsets) {
  std::mt19937 gen(seed);
  std::vector<State> out;
  to = std::min(to, log.entries.size());
  // The first entry of the current epoch that a crash may still lose.
  size_t start = from;  // the epoch's first entry that may be lost
  for (size_t i = from; i <= to; ++i) {
    // The end of the range counts as a flush point, so the last epoch also gets its subsets and a
    // full state.
    bool flush = i == to || (log.entries[i].flags & kFlush) != 0;
    if (!flush) continue;
    // Writes of the epoch that the disk may still have had only in its cache.
    std::vector<size_t> open;
    for (size_t j = start; j < i; ++j) {
      if (HasData(log.entries[j])) open.push_back(j);
    }
    for (int s = 0; s < subsets && !open.empty(); ++s) {
      State st{start, {}};
      for (size_t j : open) {
        // Each open write is kept on one random bit, so a subset may come out empty, full, or
        // equal to another.
        if (gen() & 1) st.extra.push_back(j);
      }
      out.push_back(st);
    }
    if (i == to) {
      out.push_back({to, {}});
      break;
    }
    // Everything before the flush is on the device; the flush's own write
    // only with FUA.
    State at{i, {}};
    // For example, if entry 2 is a flush with data and no FUA, the state is {2, {}} and start
    // stays 2, so the next epoch may still lose that write. With FUA, the state is {2, {2}} and
    // start becomes 3.
    if (HasData(log.entries[i]) && DurableItself(log.entries[i])) at.extra.push_back(i);
    out.push_back(at);
    start = HasData(log.entries[i]) && !DurableItself(log.entries[i]) ? i : i + 1;
  }
  return out;
}

SectorMap::SectorMap(const Log &log) : log_(log) {
  for (const Entry &e : log.entries) {
    if (!HasData(e)) continue;
    for (uint64_t s = 0; s < e.count; ++s) sectors_.push_back(e.sector + s);
  }
  std::sort(sectors_.begin(), sectors_.end());
  // One hash per 512 bytes of the whole log, headers included, indexed by byte offset / 512.
  sectorHash_.resize(log.bytes.size() / kSector);
  for (size_t i = 0; i < sectorHash_.size(); ++i) sectorHash_[i] = Fnv(log.bytes.data() + i * kSector, kSector);
  // Sorted and unique, so an entry's consecutive sectors sit at consecutive indexes, which Apply
  // relies on.
  sectors_.erase(std::unique(sectors_.begin(), sectors_.end()), sectors_.end());
}

void SectorMap::Apply(size_t entry, std::vector<long> *owners) const {
  const Entry &e = log_.entries[entry];
  if (!HasData(e)) return;
  auto it = std::lower_bound(sectors_.begin(), sectors_.end(), e.sector);
  for (uint64_t s = 0; s < e.count; ++s, ++it) (*owners)[it - sectors_.begin()] = static_cast<long>(entry);
}

std::vector<long> SectorMap::Owners(const State &state) const {
  std::vector<long> owners(sectors_.size(), -1);
  // The prefix is applied first, then extra, each in order; the last entry applied to a sector
  // owns it.
  for (size_t i = 0; i < state.prefix; ++i) Apply(i, &owners);
  for (size_t i : state.extra) Apply(i, &owners);
  return owners;
}

const char *SectorMap::Bytes(size_t i, long entry) const {
  const Entry &e = log_.entries[static_cast<size_t>(entry)];
  return log_.Data(e) + (sectors_[i] - e.sector) * kSector;
}

// Each logged sector's bytes hashed once, so that a state's hash costs a
// word a sector.
uint64_t SectorMap::SectorHash(size_t i, long entry) const {
  const Entry &e = log_.entries[static_cast<size_t>(entry)];
  // e.data is a multiple of 512, because every entry starts on a log-sector boundary.
  return sectorHash_[e.data / kSector + (sectors_[i] - e.sector)];
}

uint64_t SectorMap::Hash(const std::vector<long> &owners) const {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < owners.size(); ++i) {
    // An untouched sector adds 0, and a written one adds the hash of its bytes, not its entry
    // number, so equal content gives an equal hash.
    uint64_t word = owners[i] < 0 ? 0 : SectorHash(i, owners[i]);
    h = Fnv(&word, sizeof word, h);
  }
  return h;
}

}  // namespace replay
