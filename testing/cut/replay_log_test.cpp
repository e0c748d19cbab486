// The write log's parser and the crash states it gives, on logs laid here
// as the device mapper writes them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "replay_log.h"

namespace {

using replay::State;

void Put(std::string &b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

class LogBuilder {
 public:
  LogBuilder() : bytes_(512, '\0') {
    Put(bytes_, 0, 0x6a736677736872ULL, 8);
    Put(bytes_, 8, 1, 8);
    Put(bytes_, 24, 512, 4);
  }
  LogBuilder &Write(uint64_t sector, char fill, uint64_t flags = 0, uint64_t count = 1) {
    Entry(sector, count, flags, "");
    bytes_.append(count * 512, fill);
    return *this;
  }
  LogBuilder &Flush() { return Entry(0, 0, replay::kFlush, ""); }
  LogBuilder &Mark(const std::string &name) { return Entry(0, 0, replay::kMark, name); }
  std::string Take() {
    Put(bytes_, 16, entries_, 8);
    return bytes_;
  }

 private:
  LogBuilder &Entry(uint64_t sector, uint64_t count, uint64_t flags, const std::string &mark) {
    std::string e(512, '\0');
    Put(e, 0, sector, 8);
    Put(e, 8, count, 8);
    Put(e, 16, flags, 8);
    Put(e, 24, mark.size(), 8);
    e.replace(32, mark.size(), mark);
    bytes_ += e;
    ++entries_;
    return *this;
  }
  std::string bytes_;
  uint64_t entries_ = 0;
};

TEST(ReplayLog, ParsesWritesFlushesAndMarks) {
  replay::Log log;
  std::string error;
  ASSERT_TRUE(replay::ParseLog(
      LogBuilder().Mark("start").Write(8, 'a', 0, 2).Flush().Write(3, 'b', replay::kFua).Take(), &log,
      &error))
      << error;
  ASSERT_EQ(log.entries.size(), 4u);
  EXPECT_EQ(log.entries[0].mark, "start");
  EXPECT_EQ(replay::FindMark(log, "start"), 0);
  EXPECT_EQ(log.entries[1].sector, 8u);
  EXPECT_EQ(log.entries[1].count, 2u);
  EXPECT_EQ(std::string(log.Data(log.entries[1]), 1024), std::string(1024, 'a'));
  EXPECT_EQ(log.entries[2].flags, replay::kFlush);
  EXPECT_EQ(*log.Data(log.entries[3]), 'b');
}

TEST(ReplayLog, RefusesLogsThatAreNotWhole) {
  std::string whole = LogBuilder().Write(0, 'a', 0, 4).Take();
  struct Case {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"bad magic", std::string(512, 'x')},
      {"data cut", whole.substr(0, whole.size() - 512)},
      {"entry cut", whole.substr(0, 700)},
  };
  for (Case &c : cases) {
    replay::Log log;
    std::string error;
    EXPECT_FALSE(replay::ParseLog(c.bytes, &log, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

// Two epochs: a, b before the first flush; c after it, then the end. The
// flush points hold all that came before; the subsets lose any of the
// epoch's writes but never one from before a flush.
TEST(ReplayLog, StatesLoseOnlyUnflushedWrites) {
  replay::Log log;
  std::string error;
  ASSERT_TRUE(replay::ParseLog(
      LogBuilder().Write(0, 'a').Write(1, 'b').Flush().Write(0, 'c').Take(), &log, &error));
  std::vector<State> states = replay::CrashStates(log, 0, log.entries.size(), 7, 8);
  replay::SectorMap map(log);
  ASSERT_EQ(map.sectors().size(), 2u);
  std::set<std::string> seen;
  for (const State &s : states) {
    std::vector<long> owners = map.Owners(s);
    std::string content;
    for (size_t i = 0; i < owners.size(); ++i) content += owners[i] < 0 ? '-' : *map.Bytes(i, owners[i]);
    seen.insert(content);
    // After the flush, sector 1 holds b whatever else is lost.
    if (s.prefix >= 2) {
      EXPECT_EQ(content[1], 'b') << s.Describe();
    }
  }
  // Every state the log allows, and no other: nothing, a, b, both; then b
  // with a or with c.
  EXPECT_EQ(seen, (std::set<std::string>{"--", "a-", "-b", "ab", "cb"}));
  // Equal content, equal hash; different content, different hash.
  EXPECT_EQ(map.Hash(map.Owners({3, {}})), map.Hash(map.Owners({2, {}})));
  EXPECT_NE(map.Hash(map.Owners({4, {}})), map.Hash(map.Owners({2, {}})));
}

}  // namespace
