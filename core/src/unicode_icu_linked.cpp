// ICU linked in: the table holds the functions' own addresses.

#include "unicode_icu.h"

namespace zarncore {

const IcuCalls *Icu() {
#define ZARNCORE_ICU_ADDRESS(fn) &fn,
  static const IcuCalls calls = {ZARNCORE_ICU_CALLS(ZARNCORE_ICU_ADDRESS)};
#undef ZARNCORE_ICU_ADDRESS
  return &calls;
}

}  // namespace zarncore
