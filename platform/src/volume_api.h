// The storage web API's volume calls, answered from the storage fixture.
#pragma once

#include <json/json.h>

#include <string>

namespace zarnplatform {

// Answers "ZARN.Storage.CGI.Volume" "delete" and "ZARN.Core.Storage.Volume"
// "list" into response; false for any other call.
bool AnswerVolumeApi(const std::string &api, const std::string &method,
                     const Json::Value &request, Json::Value &response);

}  // namespace zarnplatform
