#include "webapi_exec.h"

#include <cstring>
#include <string>

#include "reply_text.h"
#include "vmcomm_log.h"
#include "zarnjson.h"
#include "zarnwebapi.h"

namespace cmdd {

std::string_view RequestText(const uint8_t *szDataIn) {
  const char *text = reinterpret_cast<const char *>(szDataIn);
  return std::string_view(text, strnlen(text, kReplyRoom));
}

namespace {

// A JSON text may carry "\u0000": the runner takes names as C texts and would
// call the API before the NUL while the request it passes on names another.
bool IsNameText(const Json::Value &value) {
  return value.isString() && value.asString().find('\0') == std::string::npos;
}

}  // namespace

// A "version" that is not an int is refused, not converted: asInt throws on
// a text, an array, an object or a number out of range (the command would
// end without an answer), cuts a fraction, and makes 0 or 1 of null and
// booleans, so the runner would call a version the host never named.
bool IsWebapiRequest(const Json::Value &request) {
  return request.isObject() && IsNameText(request["api"]) && request["version"].isInt() &&
         IsNameText(request["method"]);
}

void ExecWebapi(const Json::Value &request, uint8_t *dataOut, int32_t *dataOutLen) {
  const char *method = request["method"].asCString();
  int version = request["version"].asInt();
  const char *api = request["api"].asCString();
  Json::Value response(Json::objectValue);
  // Whatever the API answered, its own failures included, goes back as it is.
  ZARN::APIRunner::Exec(response, api, version, method, request, "admin");
  std::string text = ZARNJsonToString(response);
  if (text.size() >= kReplyRoom) {
    VMCOMM_LOG(LOG_ERR, "Response of %s is %zu bytes, cut to %zu", api, text.size(),
               kReplyRoom - 1);
  }
  ReplyText(dataOut, dataOutLen, "%s", text.c_str());
}

}  // namespace cmdd
