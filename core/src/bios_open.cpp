// The platform's BIOS driver: every hardware record goes through it.

#include <fcntl.h>

#include "zarn_hw.h"

extern "C" ZARNCORE_API int ZARNBiosOpen(void) {
  return open("/dev/zarnbios", O_RDWR | O_CLOEXEC);
}
