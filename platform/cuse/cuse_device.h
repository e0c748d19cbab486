// A character device served from user space through the kernel's CUSE
// driver: the device classes below answer open, read, write and ioctl, and
// ServeCuseDevice runs the session.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zarnplatform {

class CuseDevice {
 public:
  virtual ~CuseDevice() = default;

  // The bytes an ioctl request reads from its argument and writes back to it
  // (0 and 0 for a request that takes its argument by value); false for a
  // request the device does not know (ENOTTY). The sizes are the driver's,
  // whatever the request number encodes.
  virtual bool IoctlShape(unsigned request, size_t &cbIn, size_t &cbOut) = 0;
  // Answers a request: 0 or an errno value. in holds cbIn bytes, out has room
  // for cbOut; arg is the caller's argument as it was given.
  virtual int Ioctl(unsigned request, uintptr_t arg, const void *in, void *out) = 0;

  // Reads and writes at the open file's own position (the kernel keeps none
  // for these devices): bytes done, or a negated errno value.
  virtual ssize_t Read(uint64_t pos, char *buf, size_t size);
  virtual ssize_t Write(uint64_t pos, const char *buf, size_t size);
  // After an open file that wrote ends: end is the furthest byte it wrote.
  virtual void Written(uint64_t end);
};

// Serves dev as "/dev/<szName>" in the foreground until the session ends;
// the exit status for main.
int ServeCuseDevice(const char *szName, CuseDevice &dev);

}  // namespace zarnplatform
