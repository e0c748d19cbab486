// Reading what the code under test sent to the sandbox's /dev/log.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testbed {

struct LogRecord {
  int priority = 0;  // facility | level, as sent
  std::string tag;   // the ident before ": "
  std::string text;  // the message after "tag: ", exactly as sent
  int Level() const { return priority & 7; }
  int Facility() const { return priority & ~7; }
};

// Every record collected so far, oldest first.
std::vector<LogRecord> ReadSyslog();

// The text after the "module:line " prefix, or "" when text lacks it.
std::string AfterModulePrefix(const std::string& text, const std::string& module);

// Remembers where the log stood, so a test sees only what came after.
class LogCursor {
 public:
  LogCursor();
  // Records since the cursor was made (or last Reset), waiting briefly for the
  // collector to catch up when at least `atLeast` records are expected.
  std::vector<LogRecord> Since(size_t atLeast = 0) const;
  // The records since the cursor that `keep` accepts, waiting briefly until
  // at least `atLeast` of them have come (other modules' lines do not count).
  std::vector<LogRecord> Matching(const std::function<bool(const LogRecord&)>& keep,
                                  size_t atLeast = 0) const;
  // Only the records of one module, reduced to the text after its prefix;
  // waits for at least `atLeast` of that module's records.
  std::vector<std::string> TextsOf(const std::string& module, size_t atLeast = 0) const;
  void Reset();

 private:
  size_t start_;
};

}  // namespace testbed
