// ICU loaded on first use. The i18n library brings the common library with
// it, and a look-up through its handle searches both. It is never unloaded:
// the collator that the process keeps lives in it.

#include <dlfcn.h>
#include <unicode/uvernum.h>

#include <optional>

#include "unicode_icu.h"
#include "ylibc_error.h"

#define ZARNCORE_ICU_TEXT(name) #name
#define ZARNCORE_ICU_SYMBOL(fn) ZARNCORE_ICU_TEXT(fn)

namespace zarncore {
namespace {

constexpr const char *kIcuLibrary = "libicui18n.so." U_ICU_VERSION_SHORT;

template <typename Fn>
bool Bind(void *library, const char *symbol, Fn *fn) {
  *fn = reinterpret_cast<Fn>(dlsym(library, symbol));
  return *fn != nullptr;
}

std::optional<IcuCalls> Load() {
  void *library = dlopen(kIcuLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  IcuCalls calls{};
  bool bound = true;
#define ZARNCORE_ICU_BIND(fn) bound = Bind(library, ZARNCORE_ICU_SYMBOL(fn), &calls.fn) && bound;
  ZARNCORE_ICU_CALLS(ZARNCORE_ICU_BIND)
#undef ZARNCORE_ICU_BIND
  if (!bound) return std::nullopt;
  return calls;
}

}  // namespace

const IcuCalls *Icu() {
  static const std::optional<IcuCalls> calls = Load();
  if (!calls) {
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    return nullptr;
  }
  return &*calls;
}

}  // namespace zarncore
