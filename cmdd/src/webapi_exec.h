// What both web API relay commands share: reading the request, testing its
// shape, and running the call with its answer written into the frame.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string_view>

namespace cmdd {

// The request text: the bytes of the data area before its first NUL, never
// past the data area, terminated or not.
std::string_view RequestText(const uint8_t *szDataIn);

// An object whose "api" and "method" are texts without a NUL inside and
// whose "version" is an int. Anything else would make the value's accessors
// throw, or name one API to the runner and another in the request.
bool IsWebapiRequest(const Json::Value &request);

// Runs the call that the request names as the user "admin", with the whole
// request as its parameters, and writes the API's answer over dataOut. An
// answer longer than the data area is cut (and logged).
void ExecWebapi(const Json::Value &request, uint8_t *dataOut, int32_t *dataOutLen);

}  // namespace cmdd
