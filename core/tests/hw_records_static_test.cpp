// The records for the BIOS driver, built without the driver: the command
// record's cut of the data and the schedule's move from local time to UTC.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>

#include "hw_records.h"

namespace {

// An enabled schedule of count entries, entry at index, the rest zero.
ZARN_POWER_ON_SCHEDULE Schedule(int count, int index, ZARN_POWER_ON_ENTRY entry) {
  ZARN_POWER_ON_SCHEDULE s;
  memset(&s, 0, sizeof s);
  s.count = count;
  s.enabled = 1;
  s.entries[index] = entry;
  return s;
}

TEST(HWCommandRecord, LongDataIsCutButItsLengthKept) {
  char data[200];
  memset(data, 'x', sizeof data);
  ZarnHWCommandRecord record;
  memset(&record, 0x55, sizeof record);
  HWCommandRecordFill(&record, -2, sizeof data, data);
  EXPECT_EQ(record.code, -2);  // sign-extended
  EXPECT_EQ(record.length, 200);
  for (int i = 0; i < 127; ++i) ASSERT_EQ(record.data[i], 'x') << i;
  EXPECT_EQ(record.data[127], 0);

  HWCommandRecordFill(&record, 0x4002, 3, "ab");
  EXPECT_EQ(record.length, 3);
  EXPECT_EQ(std::string(record.data, 4), std::string("ab\0\0", 4));
  HWCommandRecordFill(&record, 0x4002, 0, nullptr);
  for (char c : record.data) ASSERT_EQ(c, 0);
}

struct ZoneCase {
  const char *tz;
  ZARN_POWER_ON_ENTRY local;
  ZARN_POWER_ON_ENTRY utc;
};

TEST(PowerOnSchedule, EntriesMoveToUtcWithTheirDays) {
  const ZoneCase cases[] = {
      {"XXX-1", {10, 0, 0x7F}, {10, 23, 0x7F}},       // UTC+1: the day before
      {"XXX-1", {10, 0, 0x01}, {10, 23, 0x40}},       // bit 0 wraps to bit 6
      {"XXX+1", {50, 23, 0x04}, {50, 0, 0x08}},       // UTC-1: the day after
      {"XXX+1", {0, 23, 0x40}, {0, 0, 0x01}},         // bit 6 wraps to bit 0
      {"XXX-5:30", {15, 6, 0x12}, {45, 0, 0x12}},     // half-hour zone, same day
      {"XXX-5:30", {15, 5, 0x12}, {45, 23, 0x09}},    // ... the day before
      {"XXX+3:30", {45, 20, 0x20}, {15, 0, 0x40}},    // minute carry into the next day
      {"UTC0", {59, 23, 0x7F}, {59, 23, 0x7F}},
  };
  for (const ZoneCase &c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    ZARN_POWER_ON_SCHEDULE local;
    memset(&local, 0, sizeof local);
    local.count = 2;
    local.enabled = 1;
    local.entries[0] = c.local;
    local.entries[1] = c.local;
    local.entries[2] = c.local;  // beyond the count
    ZARN_POWER_ON_SCHEDULE utc;
    memset(&utc, 0x55, sizeof utc);
    PowerOnScheduleToUtc(local, &utc);
    SCOPED_TRACE(c.tz);
    EXPECT_EQ(utc.count, 2);
    EXPECT_EQ(utc.enabled, 1);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(utc.entries[i].minute, c.utc.minute);
      EXPECT_EQ(utc.entries[i].hour, c.utc.hour);
      EXPECT_EQ(utc.entries[i].weekdays, c.utc.weekdays);
    }
    EXPECT_EQ(utc.entries[2].hour | utc.entries[2].minute | utc.entries[2].weekdays, 0);
  }
}

TEST(PowerOnSchedule, DaylightSavingTimeCountsWhileInForce) {
  // A zone that is always in daylight saving time: standard UTC+1, summer
  // UTC+2, the summer lasting the whole year.
  setenv("TZ", "XXX-1YYY,0/0,J365/25", 1);
  tzset();
  time_t now = time(nullptr);
  struct tm local;
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  ASSERT_GT(local.tm_isdst, 0);
  ZARN_POWER_ON_SCHEDULE in = Schedule(1, 0, {30, 12, 0x02});
  ZARN_POWER_ON_SCHEDULE utc;
  PowerOnScheduleToUtc(in, &utc);
  EXPECT_EQ(utc.entries[0].hour, 10);
  EXPECT_EQ(utc.entries[0].minute, 30);
  EXPECT_EQ(utc.entries[0].weekdays, 0x02);
}

TEST(PowerOnSchedule, CountBeyondTheRecordStaysInside) {
  setenv("TZ", "UTC0", 1);
  ZARN_POWER_ON_SCHEDULE in = Schedule(1000, 99, {5, 4, 0x03});
  ZARN_POWER_ON_SCHEDULE utc;
  PowerOnScheduleToUtc(in, &utc);
  EXPECT_EQ(utc.count, 1000);
  EXPECT_EQ(utc.entries[99].minute, 5);
  in.count = -5;
  PowerOnScheduleToUtc(in, &utc);
  EXPECT_EQ(utc.entries[99].minute, 0);
}

}  // namespace
