// fgets that tries again when a signal interrupts it.

#include <cstdio>

#include "proc_retry.h"
#include "ylibc_error.h"
#include "ylibc_proc.h"

extern "C" ZARNCORE_API char *YLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp) {
  if (szBuf == nullptr || fp == nullptr || cbBuf <= 0) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  return ProcRetryInterrupted([&] { return fgets(szBuf, cbBuf, fp); },
                              [](char *line) { return line == nullptr; });
}
