// The string hash: keys in the order they were first put in. Whatever is
// written from it (the limit keys of a profile) therefore comes out in the
// same order as the file it was read from. It holds the keys of one section
// of a configuration file, a few dozen at most, so a look-up walks the
// entries. The entries live in a deque: adding keys never moves the ones
// already there, so a value handed out keeps its address until the hash is
// emptied or freed.

#include <algorithm>
#include <deque>
#include <string>

#include "no_throw.h"
#include "sz_hash_internal.h"
#include "ylibc_error.h"
#include "ylibc_hash.h"

namespace {

// A type of this module alone, so that the container code made for it stays
// inside the library instead of joining its exported names.
struct HashEntry {
  std::string first;   // the key
  std::string second;  // the value
  HashEntry(std::string_view key, std::string_view value) : first(key), second(value) {}
};

}  // namespace

struct YLIBSZHASH {
  std::deque<HashEntry> entries;

  const HashEntry *Find(std::string_view key) const {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [key](const auto &entry) { return entry.first == key; });
    return it == entries.end() ? nullptr : &*it;
  }
};

namespace zarncore {

int HashPutFirst(YLIBSZHASH *hash, std::string_view key, std::string_view value) {
  if (hash->Find(key) != nullptr) return 0;
  try {
    hash->entries.emplace_back(key, value);
    return 1;
  } catch (...) {
    return -1;
  }
}

}  // namespace zarncore

// The size is only a hint; the hash grows as keys come.
extern "C" ZARNCORE_API YLIBSZHASH *YLIBCSzHashAlloc(int /*size*/) {
  // An empty deque already allocates, so the constructor may throw.
  return zarncore::NoThrow<YLIBSZHASH *>(nullptr, [] { return new YLIBSZHASH; });
}

extern "C" ZARNCORE_API const char *YLIBCSzHashGetValue(YLIBSZHASH *hash, const char *key) {
  if (hash == nullptr || key == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  const auto *entry = hash->Find(key);
  return entry == nullptr ? nullptr : entry->second.c_str();
}

extern "C" ZARNCORE_API int YLIBCSzHashEnumKey(YLIBSZHASH *hash, YLIBSZLIST **pList) {
  if (hash == nullptr || pList == nullptr || *pList == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  YLIBCSzListRemoveAll(*pList);
  for (const auto &entry : hash->entries) {
    if (YLIBCSzListPush(pList, entry.first.c_str()) < 0) return -1;
  }
  return static_cast<int>(hash->entries.size());
}

extern "C" ZARNCORE_API int YLIBCHashRemoveAll(YLIBSZHASH *hash) {
  if (hash == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  hash->entries.clear();
  return 0;
}

extern "C" ZARNCORE_API void YLIBCSzHashFree(YLIBSZHASH *hash) { delete hash; }
