// The driver keeps its clock in UTC while the schedule is set in local time.
// One offset, taken now, moves every entry; a time that crosses midnight
// moves its days with it.

#include <ctime>
#include <cstring>

#include "hw_records.h"

namespace {

constexpr int kWeekMask = 0x7F;

// Seconds to add to local time to reach UTC.
long OffsetToUtc() {
  tzset();
  time_t now = time(nullptr);
  struct tm local;
  long shift = 0;
  if (localtime_r(&now, &local) != nullptr && local.tm_isdst > 0) {
    struct tm standard = local;
    standard.tm_isdst = 0;
    shift = static_cast<long>(mktime(&standard) - now);
  }
  return timezone - shift;
}

// Rotates the seven day bits by days (positive: later days).
uint8_t RotateWeek(unsigned mask, int days) {
  int up = ((days % 7) + 7) % 7;
  mask &= kWeekMask;
  return static_cast<uint8_t>(((mask << up) | (mask >> (7 - up))) & kWeekMask);
}

ZARN_POWER_ON_ENTRY ToUtc(ZARN_POWER_ON_ENTRY entry, int offsetHours, int offsetMinutes) {
  int minutes = entry.minute + offsetMinutes;
  int carry = minutes < 0 ? -1 : (minutes >= 60 ? 1 : 0);
  int hours = entry.hour + carry + offsetHours + 24;
  int dayShift = hours / 24;  // 0 the day before, 1 the same day, 2 the day after
  ZARN_POWER_ON_ENTRY out;
  out.minute = static_cast<uint8_t>((minutes + 60) % 60);
  out.hour = static_cast<uint8_t>(hours % 24);
  out.weekdays = RotateWeek(entry.weekdays, dayShift - 1);
  return out;
}

}  // namespace

void PowerOnScheduleToUtc(const ZARN_POWER_ON_SCHEDULE &local, ZARN_POWER_ON_SCHEDULE *utc) {
  memset(utc, 0, sizeof *utc);
  utc->count = local.count;
  utc->enabled = local.enabled;
  long offset = OffsetToUtc();
  // Truncation toward zero keeps both parts on the offset's side of zero.
  int offsetHours = static_cast<int>(offset / 3600);
  int offsetMinutes = static_cast<int>(offset % 3600 / 60);
  int count = local.count < 0 ? 0 : local.count;
  if (count > ZARN_POWER_ON_MAX_ENTRIES) count = ZARN_POWER_ON_MAX_ENTRIES;
  for (int i = 0; i < count; ++i) {
    utc->entries[i] = ToUtc(local.entries[i], offsetHours, offsetMinutes);
  }
}
