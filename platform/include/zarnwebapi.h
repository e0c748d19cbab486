// Running one web API call in-process on behalf of a user.
#pragma once

#include <json/json.h>

#include <string>

#include "zarnplatform_api.h"

namespace ZARN {

class APIRunner {
 public:
  // Runs method of version of api with request as its parameters, as user,
  // and replaces response with the API's answer. 0 when an API answered, -1
  // when none did; response then says {"success":false}.
  ZARNPLATFORM_API static int Exec(Json::Value &response, const std::string &api, int version,
                                   const std::string &method, const Json::Value &request,
                                   const std::string &user) noexcept;
};

}  // namespace ZARN
