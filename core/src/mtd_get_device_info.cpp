// The geometry of an MTD flash device, as the kernel's MTD driver reports it.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zarn_boot.h"

extern "C" ZARNCORE_API int ZARNMTDGetDeviceInfo(const char *szPath, struct mtd_info_user *pInfo,
                                                 int cbInfo) {
  // cbInfo may exceed the struct, but never be smaller.
  if (szPath == nullptr || pInfo == nullptr || cbInfo < static_cast<int>(sizeof *pInfo)) {
    syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
    return -1;
  }
  // All cbInfo bytes are zeroed, so any tail past the struct stays zero.
  memset(pInfo, 0, static_cast<size_t>(cbInfo));
  int fd = open(szPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
    return -1;
  }
  int result = 0;
  // MEMGETINFO fills the struct; on failure the descriptor is still closed and -1 returned, with
  // errno in the log.
  if (ioctl(fd, MEMGETINFO, pInfo) != 0) {
    syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, errno);
    result = -1;
  }
  close(fd);
  return result;
}
