/*
 * Parses one line of the kernel's mountinfo into an entry. The line is split on single blanks, the
 * mount id, parent id and major:minor are checked as numbers, the "-" separator is searched from
 * the seventh field on, and root and mount point are decoded from octal escapes. Only the mount
 * id, the major:minor text and the decoded mount point are kept; the root is decoded only to be
 * checked.
 */
#include "mount_info.h"

#include <charconv>
#include <climits>
#include <vector>

namespace cmdd {
namespace {

// Every single blank ends a field, so two blanks in a row give an empty field: "a b" gives
// {"a","b"}, "a  b" gives {"a","","b"} and "" gives {""}.
std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

bool ReadNumber(std::string_view text, unsigned long *value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // from_chars takes no sign or blank for an unsigned value, and the end check refuses trailing
  // text, so "-1", "12x" and "" all fail.
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool IsNumber(std::string_view text) {
  unsigned long value = 0;
  return ReadNumber(text, &value);
}

bool IsDeviceNumber(std::string_view text) {
  size_t colon = text.find(':');
  return colon != std::string_view::npos && IsNumber(text.substr(0, colon)) &&
         IsNumber(text.substr(colon + 1));
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Undoes the kernel's "\ooo" escapes; false when the result is unusable.
bool Decode(std::string_view text, std::string *out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs three octal digits after the backslash, or the backslash is copied as it is;
    // "\040" becomes 0*64+4*8+0 = 32, a blank.
    if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) &&
        IsOctal(text[i + 2]) && IsOctal(text[i + 3])) {
      *out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                (text[i + 3] - '0'));
      i += 3;
    } else {
      *out += text[i];
    }
  }
  // A "\000" decodes to a NUL and fails here, as does a text longer than kMountTextMax.
  return out->size() <= kMountTextMax && out->find('\0') == std::string::npos;
}

}  // namespace

bool ParseMountInfoLine(std::string_view line, MountInfoEntry *entry) {
  std::vector<std::string_view> f = SplitBlanks(line);
  // Six fixed fields, then optional ones up to the separator, then type and source.
  unsigned long mountId = 0;
  // The id is kept only up to LONG_MAX, so the cast to long below stays positive.
  if (f.size() < 9 || !ReadNumber(f[0], &mountId) || mountId > LONG_MAX || !IsNumber(f[1]) ||
      !IsDeviceNumber(f[2])) {
    return false;
  }
  size_t sep = 6;
  while (sep < f.size() && f[sep] != "-") ++sep;
  // At least type and source must follow "-", and the type must not be empty; without any "-", sep
  // equals the field count and the line fails.
  if (sep + 2 >= f.size() || f[sep + 1].empty()) return false;
  std::string root;
  // Decode writes straight into entry->mountPoint, so a false return can leave it changed; mountId
  // and superBlock are set only once every check has passed.
  if (!Decode(f[3], &root) || root.empty() || !Decode(f[4], &entry->mountPoint) ||
      entry->mountPoint.empty() || f[5].empty()) {
    return false;
  }
  entry->mountId = static_cast<long>(mountId);
  entry->superBlock = std::string(f[2]);
  return true;
}

}  // namespace cmdd
