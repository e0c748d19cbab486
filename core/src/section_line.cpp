// Telling section headers apart and taking their names.

#include "section_line.h"

#include <climits>

#include "ylibc_file.h"

namespace zarncore {

bool SectionName(std::string_view line, std::string *name) {
  // Lines longer than INT_MAX are refused so the cast to int stays exact, and the file library
  // decides whether this is a header before any bracket is searched.
  if (line.size() > INT_MAX || YLIBCFileLineIsSection(line.data(), static_cast<int>(line.size())) == 0) {
    return false;
  }
  size_t open = line.find('[');
  size_t close = line.rfind(']');
  // For "[a]" open is 0 and close is 2, giving the name "a"; a ']' before the first '[' is
  // refused.
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return false;
  name->assign(line.substr(open + 1, close - open - 1));
  return true;
}

}  // namespace zarncore
