// Tells the host that the guest has reached its pre-boot point and reads
// back which settings the host has already applied. The exit status says
// only whether the host's answer was well formed: 0, or 255.
#include <json/json.h>

#include <string>

#include "bounded_text.h"
#include "host_reply.h"
#include "no_throw.h"
#include "vmcomm.h"
#include "vmcomm_log.h"
#include "zarnjson.h"

namespace {

constexpr uint32_t kHostWaitUs = 20000000;
constexpr int kWellFormed = 0;
constexpr int kMalformed = 255;

// An element needs both members and nothing else: their values are read
// by conversion, as text and as a boolean. Only an object can hold members;
// asking anything else for one would throw.
bool ElementWellFormed(const Json::Value &element) {
  return element.isObject() && element.isMember("type") && element.isMember("success");
}

// A value that has no text or boolean form (an array, an object; a string
// for the boolean) would throw on conversion; it matches nothing.
bool IsSetNet(const Json::Value &type) {
  return type.isConvertibleTo(Json::stringValue) && type.asString() == "set_net";
}

bool IsTrue(const Json::Value &success) {
  return success.isConvertibleTo(Json::booleanValue) && success.asBool();
}

// Walks the size() elements of "detail", whatever its kind: a scalar has
// none, and an object's members cannot be reached by index, so each of them
// counts as malformed. A malformed element does not stop the walk.
int WalkDetail(const Json::Value &detail, const std::string &replyForLog) {
  int result = kWellFormed;
  for (Json::ArrayIndex i = 0; i < detail.size(); ++i) {
    if (!detail.isArray() || !ElementWellFormed(detail[i])) {
      VMCOMM_LOG(LOG_ERR, "Invalid output. (%s)", replyForLog.c_str());
      result = kMalformed;
      continue;
    }
    const Json::Value &element = detail[i];
    if (IsSetNet(element["type"]) && IsTrue(element["success"])) {
      VMCOMM_LOG(LOG_ERR, "Host has initialized the network setting of guest before guest boot up.");
    }
  }
  return result;
}

int PreBootHandshake() {
  HostReply reply = AskHost(CMD_HOST_GUEST_PRE_BOOT_READY, kHostWaitUs);
  if (reply.result < 0) {
    VMCOMM_LOG(LOG_ERR,
               "Fail to send command CMD_HOST_GUEST_PRE_BOOT_READY to host, commError=%d",
               reply.status);
    return kMalformed;
  }
  if (!reply.received || reply.length == 0) {
    VMCOMM_LOG(LOG_ERR, "No responese from host.");
    return kMalformed;
  }
  const std::string replyForLog = LogSafe(reply.text);
  Json::Value root;
  if (!ZARNJsonFromString(root, reply.text)) {
    VMCOMM_LOG(LOG_ERR, "Failed to translate string to json object. (%s)", replyForLog.c_str());
    return kMalformed;
  }
  if (!root.isObject() || !root.isMember("detail")) {
    VMCOMM_LOG(LOG_ERR, "Invalid output, it does not have a member names detail (%s)",
               replyForLog.c_str());
    return kMalformed;
  }
  return WalkDetail(root["detail"], replyForLog);
}

}  // namespace

int main() { return NoThrow(PreBootHandshake) == kWellFormed ? kWellFormed : kMalformed; }
