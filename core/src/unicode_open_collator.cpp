// The process's one root-locale collator. It is opened on the first
// case-insensitive comparison and never closed; a failed open is tried
// again at the next call. The lock only guards the first opening: once
// set, the pointer is read without it, as ucol_strcoll does not change
// the collator.

#include <atomic>
#include <mutex>

#include "unicode_icu.h"
#include "ylibc_error.h"
#include "ylibc_unicode.h"

namespace {
std::atomic<UCollator *> g_collator{nullptr};
std::mutex g_openLock;
}  // namespace

extern "C" ZARNCORE_API UCollator *YLIBCUnicodeOpenCollator(void) {
  UCollator *collator = g_collator.load(std::memory_order_acquire);
  if (collator != nullptr) return collator;
  try {
    std::lock_guard<std::mutex> hold(g_openLock);
    collator = g_collator.load(std::memory_order_relaxed);
    if (collator == nullptr) {
      const zarncore::IcuCalls *icu = zarncore::Icu();
      UErrorCode status = U_ZERO_ERROR;
      collator = icu != nullptr ? icu->ucol_open("", &status) : nullptr;
      if (U_FAILURE(status)) collator = nullptr;
      g_collator.store(collator, std::memory_order_release);
    }
  } catch (...) {
    collator = nullptr;
  }
  if (collator == nullptr) YLIBC_ERR_SET(YLIBC_ERR_OPEN);
  return collator;
}
