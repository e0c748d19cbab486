// The text round trip of the platform's JSON values.
#include <memory>

#include "zarnjson.h"

namespace {

// Plain JSON only: what the host or a file sends must be JSON and nothing
// more, so no comments, no single quotes, no trailing text. Scalars are
// allowed at the root; callers test the type they need.
Json::CharReaderBuilder StrictReader() {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = false;
  builder["allowTrailingCommas"] = false;
  builder["strictRoot"] = false;
  builder["allowDroppedNullPlaceholders"] = false;
  builder["allowNumericKeys"] = false;
  builder["allowSingleQuotes"] = false;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = false;
  builder["allowSpecialFloats"] = false;
  builder["skipBom"] = false;
  return builder;
}

Json::StreamWriterBuilder CompactWriter() {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  builder["emitUTF8"] = false;
  return builder;
}

}  // namespace

bool ZARNJsonFromString(Json::Value &value, std::string_view text) noexcept {
  try {
    // The parser takes a NUL for the end of the text and would let whatever
    // follows it pass; it throws when the nesting passes its stack limit.
    std::unique_ptr<Json::CharReader> reader(StrictReader().newCharReader());
    Json::Value parsed;
    if (text.find('\0') == std::string_view::npos &&
        reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr)) {
      value.swap(parsed);
      return true;
    }
  } catch (...) {
  }
  value = Json::Value();
  return false;
}

std::string ZARNJsonToString(const Json::Value &value) noexcept {
  try {
    return Json::writeString(CompactWriter(), value);
  } catch (...) {
    return std::string();
  }
}
