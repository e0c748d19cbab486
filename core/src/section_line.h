// Section headers of a key="value" file: a name in square brackets.
#pragma once

#include <string>
#include <string_view>

namespace zarncore {

// When line (with its line end) is a section header, its name: the text
// between the first '[' and the last ']', blanks inside the brackets kept.
bool SectionName(std::string_view line, std::string *name);

}  // namespace zarncore
