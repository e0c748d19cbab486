// write that tries again when a signal interrupts it. A short count is
// passed on, not completed: callers decide whether to write the rest.

#include <unistd.h>

#include "proc_retry.h"
#include "ylibc_error.h"
#include "ylibc_proc.h"

extern "C" ZARNCORE_API ssize_t YLIBCProcWrite(int fd, const void *pBuf, size_t cbBuf) {
  if (pBuf == nullptr || cbBuf == 0 || fd < 0) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return ProcRetryInterrupted([&] { return write(fd, pBuf, cbBuf); },
                              [](ssize_t written) { return written < 0; });
}
