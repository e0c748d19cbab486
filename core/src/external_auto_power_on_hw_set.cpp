// Programs the scheduled power-on. The driver is programmed first; the
// controller only lights its schedule mark, so its failure does not undo a
// schedule that the driver took.

#include <sys/ioctl.h>
#include <unistd.h>

#include "hw_records.h"
#include "ylibc_error.h"
#include "zarn_hw.h"

extern "C" ZARNCORE_API int ZARNExternalAutoPowerOnHWSet(ZARN_POWER_ON_SCHEDULE *pSchedule) {
  // The record holds ZARN_POWER_ON_MAX_ENTRIES entries: a larger count
  // would have the driver read past its end.
  if (pSchedule == nullptr || pSchedule->count < 0 ||
      pSchedule->count > ZARN_POWER_ON_MAX_ENTRIES) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int fd = ZARNBiosOpen();
  if (fd < 0) return -1;
  int result;
  if (pSchedule->enabled == 0) {
    result = ioctl(fd, kZarnIoctlPowerOnSet, pSchedule);
  } else {
    ZARN_POWER_ON_SCHEDULE utc;
    PowerOnScheduleToUtc(*pSchedule, &utc);
    result = ioctl(fd, kZarnIoctlPowerOnSet, &utc);
  }
  if (result < 0) {
    close(fd);
    return -1;
  }
  ZARNHWCommandSend(pSchedule->enabled != 0 ? ZARN_HW_CMD_SCHEDULE_ARMED
                                            : ZARN_HW_CMD_SCHEDULE_NONE,
                    0, nullptr);
  close(fd);
  return 0;
}
