// Heap buffers and conversions shared by the Unicode case functions.
#pragma once

#include <unicode/umachine.h>

#include <cstdlib>
#include <memory>

namespace zarncore {

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
using UCharBuffer = std::unique_ptr<UChar, FreeDeleter>;

// Converts a UTF-8 text into a new buffer of 2·n + 1 code units; null after
// recording 0x0200 (no memory) or 0x8000 (ill-formed input, or too long).
UCharBuffer Utf8ToUtf16(const char *text, int *length);

// Upper-cases a UTF-16 text of length code units into a new buffer of
// 2·length + 1 code units; null with the record set.
UCharBuffer UpperCopy(const UChar *text, int length, int *upperLength);

}  // namespace zarncore
