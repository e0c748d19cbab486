// Test side of the platform stand-ins: a fresh fixture folder, fixtures
// written into it, and the records read back.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace platformtest {

// Empties the stand-ins' folder, creating it when missing.
void ResetPlatformDir();

// Writes text as the fixture name (replacing an earlier one).
void WriteFixture(const std::string &name, const std::string &text);

// Removes the fixture name.
void RemoveFixture(const std::string &name);

// Every line of the record name, parsed; a line that is not JSON comes back
// as a string value holding the line.
std::vector<Json::Value> ReadRecord(const std::string &name);

// The value of a JSON text that the test itself wrote (throws when it is not).
Json::Value ParseJson(const std::string &text);

}  // namespace platformtest
