// Filling a string hash from inside the library (the section reader).
#pragma once

#include <string_view>

#include "ylibc_hash.h"

namespace zarncore {

// Adds key with value unless the key is already there (the first line of a
// key decides, as for the key/value readers): 1 added, 0 already there, -1
// out of memory.
int HashPutFirst(YLIBSZHASH *hash, std::string_view key, std::string_view value);

}  // namespace zarncore
