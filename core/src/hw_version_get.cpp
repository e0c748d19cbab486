// The hardware model as the kernel names it. Some kernels append a build
// suffix beginning with "-j", which is not part of the model.

#include <cstdio>
#include <cstring>

#include "ylibc_proc.h"
#include "zarn_hw.h"

// A buffer must hold one character and its NUL: with less, nothing is read
// and no model could be given.
extern "C" ZARNCORE_API int ZARNHWVersionGet(char *szBuf, int cbBuf) {
  if (szBuf == nullptr || cbBuf < 2) return -1;
  FILE *fp = fopen("/proc/sys/kernel/zarn_hw_version", "re");
  if (fp == nullptr) return -1;
  memset(szBuf, 0, static_cast<size_t>(cbBuf));
  if (YLIBCProcFgets(szBuf, cbBuf, fp) == nullptr) {
    fclose(fp);
    return -1;
  }
  char *suffix = strstr(szBuf, "-j");
  if (suffix != nullptr) *suffix = '\0';
  fclose(fp);
  return 0;
}
