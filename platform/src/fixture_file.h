// The one reader of fixture files and the one writer of record lines that
// every stand-in uses, with typed access to fixture members.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>

namespace zarnplatform {

// Reads the fixture szName of the platform folder: a regular file (no link
// followed) of at most ZARNPLATFORM_FIXTURE_MAX_BYTES holding one JSON
// object. False when it is absent or is anything else.
bool ReadFixture(const char *szName, Json::Value &root) noexcept;

// Appends entry as one compact JSON line to the record szName of the platform
// folder, in a single write so that lines of concurrent processes never mix.
bool AppendRecord(const char *szName, const Json::Value &entry) noexcept;

// A JSON string of at most maxLen bytes without a NUL byte, into out.
bool BoundedText(const Json::Value &value, size_t maxLen, std::string &out);

// A member of an object of the given type; false when the member is absent,
// of another type, or (for texts) not a BoundedText.
bool IntMember(const Json::Value &object, const char *szKey, int &out);
bool BoolMember(const Json::Value &object, const char *szKey, bool &out);
bool TextMember(const Json::Value &object, const char *szKey, size_t maxLen, std::string &out);

// The integer member szKey of the fixture szName, or fallback when the
// fixture is no answer or the member is absent or not an integer.
int FixtureInt(const char *szName, const char *szKey, int fallback) noexcept;

// Copies text with its NUL into a buffer of size bytes; false, with the
// buffer left empty, when it does not fit.
bool CopyText(const std::string &text, char *buffer, size_t size);

// Runs the body of an exported C function: an exception (only memory running
// out can throw here) becomes the failure result -1.
template <typename Body>
int Guarded(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return -1;
  }
}

}  // namespace zarnplatform
