// One hardware command, by its 16-bit code: to the BIOS driver as a record,
// or, on models with the second serial port, as the controller's letters.
// The controller takes no data, so the data travels on the driver path only.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hw_records.h"
#include "proc_retry.h"
#include "ylibc_probe.h"
#include "zarn_hw.h"

namespace {

struct Letters {
  int code;
  const char *bytes;
  useconds_t pause;  // the controller needs this long after the previous command
};

constexpr Letters kLetters[] = {
    {0x4002, "4", 0},       {0x4003, "5", 0},      {0x5100, "B", 0},   {0x5101, "@", 0},
    {0x5102, "A", 0},       {0x5200, "8", 0},      {0x5201, ":", 0},   {0x5202, ";", 0},
    {0x5203, "7", 0},       {0x5204, "9", 0},      {0x5205, "LA1", 0}, {0x5206, "LA2", 0},
    {0x5207, "LA3", 0},     {0x5301, "3", 1200000}, {0x5302, "2", 600000}, {0x5400, "1", 0},
    {0x5500, "q", 0},       {0x5600, "p", 0},      {0x5700, "s", 0},   {0x5701, "r", 0},
    {0x5800, "u", 0},       {0x5801, "t", 0},
};

// The exact code first, then its family in bits 8-15. A code of no family
// sends one zero byte.
Letters LettersOf(int code) {
  for (const Letters &l : kLetters) {
    if (l.code == code) return l;
  }
  switch ((code >> 8) & 0xFF) {
    case 0x08:
    case 0x10:
      return {code, "8", 0};
    case 0x09:
    case 0x11:
      return {code, ";", 0};
    default:
      return {code, nullptr, 0};
  }
}

void LogErrno(const char *format, int err) {
  char text[256];
  syslog(LOG_ERR, format, err, strerror_r(err, text, sizeof text));
}

// The letters in one write, tried again when a signal interrupts it. The
// write's own errno is kept for the log: the caller's is put back after the
// retry, and the port's set-up may have left one of its own before.
bool WriteLetters(int fd, const char *bytes, size_t count, int *err) {
  *err = 0;
  ssize_t written = ProcRetryInterrupted(
      [&] {
        ssize_t n = write(fd, bytes, count);
        *err = n < 0 ? errno : 0;
        return n;
      },
      [](ssize_t n) { return n < 0; });
  return written >= 1;
}

int SendToUart(int code) {
  Letters letters = LettersOf(code);
  if (letters.pause != 0) usleep(letters.pause);
  static const char kZero[1] = {0};
  const char *bytes = letters.bytes != nullptr ? letters.bytes : kZero;
  size_t count = letters.bytes != nullptr ? strlen(letters.bytes) : 1;

  int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    LogErrno("open uart2 error, error=(%d)%s", errno);
    return -1;
  }
  if (ZARNUartSetup(fd) != 0) {
    close(fd);
    return -1;
  }
  int result = 0;
  int err;
  if (!WriteLetters(fd, bytes, count, &err)) {
    LogErrno("write to uart2 error, error=(%d)%s", err);
    result = -1;
  }
  close(fd);
  return result;
}

int SendToBios(int code, int cbData, const void *pData) {
  ZarnHWCommandRecord record;
  HWCommandRecordFill(&record, code, cbData, pData);
  int fd = ZARNBiosOpen();
  if (fd < 0) return -1;
  int result = ioctl(fd, kZarnIoctlHWCommand, &record);
  close(fd);
  return result;
}

}  // namespace

extern "C" ZARNCORE_API int ZARNHWCommandSend(int code, int cbData, const void *pData) {
  if (cbData != 0 && pData == nullptr) return -1;
  return YLIBCIsSupportUart2() ? SendToUart(code) : SendToBios(code, cbData, pData);
}
