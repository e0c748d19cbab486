// The web API runner answers from canned responses, webapi.json:
//   {"<api>": {"<method>": <response>}}
// and, for the volume calls that it has no canned response for, from the
// storage fixture. Every call is recorded with its parameters, its user and
// the "SERVER_ADDR" its process had at that moment.
#include <cstdlib>
#include <cstring>

#include "fixture_file.h"
#include "volume_api.h"
#include "zarnplatform_files.h"
#include "zarnwebapi.h"

namespace {

// An environment value is cut at this length in the record.
constexpr size_t kEnvMax = 4096;

Json::Value ServerAddr() {
  const char *szValue = getenv("SERVER_ADDR");
  if (szValue == nullptr) return Json::Value();
  return Json::Value(std::string(szValue, strnlen(szValue, kEnvMax)));
}

void Record(const std::string &api, int version, const std::string &method,
            const Json::Value &request, const std::string &user) {
  Json::Value entry;
  entry["function"] = "ZARN::APIRunner::Exec";
  entry["api"] = api;
  entry["version"] = version;
  entry["method"] = method;
  entry["request"] = request;
  entry["user"] = user;
  entry["server_addr"] = ServerAddr();
  zarnplatform::AppendRecord(ZARNPLATFORM_WEBAPI_RECORD, entry);
}

bool CannedAnswer(const std::string &api, const std::string &method, Json::Value &answer) {
  Json::Value root;
  if (!zarnplatform::ReadFixture(ZARNPLATFORM_WEBAPI_FIXTURE, root) || !root.isMember(api)) {
    return false;
  }
  const Json::Value &methods = root[api];
  if (!methods.isObject() || !methods.isMember(method)) return false;
  answer = methods[method];
  return true;
}

}  // namespace

namespace ZARN {

int APIRunner::Exec(Json::Value &response, const std::string &api, int version,
                    const std::string &method, const Json::Value &request,
                    const std::string &user) noexcept {
  try {
    Record(api, version, method, request, user);
    Json::Value answer;
    bool answered = CannedAnswer(api, method, answer) ||
                    zarnplatform::AnswerVolumeApi(api, method, request, answer);
    if (!answered) answer["success"] = false;
    response.swap(answer);
    return answered ? 0 : -1;
  } catch (...) {
    // Only memory running out gets here; a null response says nothing.
    response = Json::Value();
    return -1;
  }
}

}  // namespace ZARN
