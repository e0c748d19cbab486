// The records the BIOS driver "/dev/zarnbios" takes, and how they are built.
// Internal to the core library.
#pragma once

#include <linux/ioctl.h>

#include <cstdint>

#include "zarn_hw.h"

struct ZarnHWCommandRecord {
  int64_t code;
  int64_t length;  // the caller's length, also when the data was cut
  char data[128];  // at most 127 bytes of data; the last byte stays 0
};
static_assert(sizeof(ZarnHWCommandRecord) == 144);
static_assert(sizeof(ZARN_POWER_ON_SCHEDULE) == 308);

constexpr unsigned long kZarnIoctlHWCommand = _IOWR('K', 0x01, ZarnHWCommandRecord);
constexpr unsigned long kZarnIoctlPowerOnSet = _IOWR('K', 0x13, ZARN_POWER_ON_SCHEDULE);
static_assert(kZarnIoctlHWCommand == 0xC0904B01);
static_assert(kZarnIoctlPowerOnSet == 0xC1344B13);

// The command record for code and the caller's data (NULL or cbData bytes).
void HWCommandRecordFill(ZarnHWCommandRecord *record, int code, int cbData, const void *pData);

// The schedule with every entry moved from local time to UTC, by the offset
// of the time zone now (daylight saving included); entries beyond the count
// are zero.
void PowerOnScheduleToUtc(const ZARN_POWER_ON_SCHEDULE &local, ZARN_POWER_ON_SCHEDULE *utc);
