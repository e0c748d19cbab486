// The ICU entry points that the Unicode helpers call, one table for both
// forms of the library. The shared library loads ICU only when a helper is
// first called: the daemons link it, lock all their memory and never compare
// or upper-case text, so ICU and its data (some 35 MiB) stay out of them. The
// static archive calls ICU directly, as a static program carries it anyway.
#pragma once

#include <unicode/ucol.h>
#include <unicode/ustring.h>

// Each name is ICU's own macro, so the table follows the version of the
// headers (ucol_open is ucol_open_72 with ICU 72).
#define ZARNCORE_ICU_CALLS(X) \
  X(ucol_open)                \
  X(ucol_strcoll)             \
  X(u_strFromUTF8)            \
  X(u_strToUTF8)              \
  X(u_strToUpper)

namespace zarncore {

struct IcuCalls {
#define ZARNCORE_ICU_MEMBER(fn) decltype(&::fn) fn;
  ZARNCORE_ICU_CALLS(ZARNCORE_ICU_MEMBER)
#undef ZARNCORE_ICU_MEMBER
};

// The entry points; null, with 0x0900 (open) recorded, when ICU cannot be
// loaded.
const IcuCalls *Icu();

}  // namespace zarncore
