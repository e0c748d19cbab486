/*
 * Reads the capture file named by SANDBOX_SYSLOG, where each raw syslog message ends with a NUL,
 * and parses each one into priority, tag and text. LogCursor records how many records existed at
 * Reset, and its queries look only at later ones. They poll the file until enough matching records
 * appear. AfterModulePrefix extracts the text after a "module:<digits> " prefix.
 */
#include "testbed/syslog_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testbed {
namespace {

std::string SyslogPath() {
  const char* path = getenv("SANDBOX_SYSLOG");
  if (path == nullptr) throw std::runtime_error("not inside the sandbox (SANDBOX_SYSLOG unset)");
  return path;
}

// "<PRI>Mmm dd hh:mm:ss tag: text" as glibc's syslog() sends it.
LogRecord Parse(const std::string& raw) {
  LogRecord rec;
  size_t close = raw.find('>');
  // Anything not shaped like "<PRI>..." becomes plain text, with priority and tag left at their
  // defaults.
  if (raw.empty() || raw[0] != '<' || close == std::string::npos) {
    rec.text = raw;
    return rec;
  }
  // "<30>Dec 10 08:21:59 tessard: hi" gives priority 30. Skipping the 16-character stamp leaves
  // "tessard: hi", so the tag is "tessard" and the text is "hi".
  rec.priority = std::atoi(raw.substr(1, close - 1).c_str());
  std::string rest = raw.substr(close + 1);
  constexpr size_t kStampLen = 16;  // "Dec 10 08:21:59 "
  // A rest shorter than the stamp is kept whole rather than cut.
  if (rest.size() >= kStampLen) rest = rest.substr(kStampLen);
  size_t sep = rest.find(": ");
  if (sep == std::string::npos) {
    rec.text = rest;
  } else {
    rec.tag = rest.substr(0, sep);
    rec.text = rest.substr(sep + 2);
  }
  return rec;
}

}  // namespace

std::vector<LogRecord> ReadSyslog() {
  std::ifstream in(SyslogPath(), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<LogRecord> out;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    // A trailing record without its NUL is skipped until a later read finds it complete.
    if (end == std::string::npos) break;  // a record still being written
    out.push_back(Parse(all.substr(pos, end - pos)));
    pos = end + 1;
  }
  return out;
}

std::string AfterModulePrefix(const std::string& text, const std::string& module) {
  std::string head = module + ":";
  // For module "net": "net:42 up" gives "up", while "net: up" (no digits) and "net:42" (no space
  // after) both give "". An empty result also means no match to callers.
  if (text.compare(0, head.size(), head) != 0) return "";
  size_t i = head.size();
  size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits || i >= text.size() || text[i] != ' ') return "";
  return text.substr(i + 1);
}

LogCursor::LogCursor() { Reset(); }

void LogCursor::Reset() {
  // Let records already in flight land before the mark is set.
  usleep(20000);
  // start_ is an index into ReadSyslog's list, so it holds only while the file grows at its end.
  start_ = ReadSyslog().size();
}

std::vector<LogRecord> LogCursor::Since(size_t atLeast) const {
  return Matching([](const LogRecord&) { return true; }, atLeast);
}

std::vector<LogRecord> LogCursor::Matching(const std::function<bool(const LogRecord&)>& keep,
                                           size_t atLeast) const {
  auto collect = [&] {
    std::vector<LogRecord> all = ReadSyslog();
    std::vector<LogRecord> out;
    for (size_t i = start_; i < all.size(); ++i) {
      if (keep(all[i])) out.push_back(all[i]);
    }
    return out;
  };
  if (atLeast == 0) {
    usleep(20000);  // nothing is awaited: give stray records a moment to land
    return collect();
  }
  std::vector<LogRecord> out;
  // Polls up to 200 times, 10 ms apart, roughly 2 s. It returns whatever matched even if there are
  // fewer than atLeast.
  for (int i = 0; i < 200; ++i) {
    out = collect();
    if (out.size() >= atLeast) break;
    usleep(10000);
  }
  return out;
}

std::vector<std::string> LogCursor::TextsOf(const std::string& module, size_t atLeast) const {
  std::vector<std::string> out;
  // Records whose text after the prefix is empty are left out, since the filter cannot tell them
  // from records of other modules.
  auto ofModule = [&](const LogRecord& rec) { return !AfterModulePrefix(rec.text, module).empty(); };
  for (const LogRecord& rec : Matching(ofModule, atLeast)) {
    out.push_back(AfterModulePrefix(rec.text, module));
  }
  return out;
}

}  // namespace testbed
