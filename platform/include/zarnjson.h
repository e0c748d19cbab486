// The platform JSON value library: jsoncpp's Json::Value with the text round
// trip of the platform's value class. `value.fromString(text)` is
// ZARNJsonFromString(value, text) and `value.toString()` is
// ZARNJsonToString(value). Neither lets an exception out.
#pragma once

#include <json/json.h>

#include <string>
#include <string_view>

#include "zarnplatform_api.h"

// Parses text as one strict JSON value (any type at the root, no comments,
// nothing but blanks after it) into value. False, with value null, when the
// text is not JSON, holds a NUL byte, or nests deeper than the parser allows.
ZARNPLATFORM_API bool ZARNJsonFromString(Json::Value &value, std::string_view text) noexcept;

// The value as compact JSON text on one line: no blanks, members in key
// order, non-ASCII characters escaped. Empty only when memory runs out.
ZARNPLATFORM_API std::string ZARNJsonToString(const Json::Value &value) noexcept;
