// The cloud instance's identity from the metadata service: its project id
// and its uuid.
#include <json/json.h>

#include <string>

#include "bounded_text.h"
#include "curl_direct.h"
#include "hostquery.h"
#include "no_throw.h"
#include "vmcomm_log.h"
#include "zarnjson.h"

namespace {

// The link-local address on which cloud platforms serve instance metadata.
constexpr const char *kMetadataUrl = "http://169.254.169.254/openstack/latest/meta_data.json";
// Longer documents are cut here and then fail to parse.
constexpr int kDocumentSize = 2048;

// The reader throws instead of failing when the nesting passes its limit.
bool ParseDocument(const char *text, Json::Value &root) {
  try {
    Json::Reader reader;
    return reader.parse(text, root, true);
  } catch (const std::exception &) {
    return false;
  }
}

// A member that is a text without control characters.
bool IsTextMember(const Json::Value &root, const char *key) {
  return root.isMember(key) && root[key].isString() && !HasControl(root[key].asString());
}

int ReadSupportInfo(char *projectId, int projectIdSize, char *uuid, int uuidSize) {
  char text[kDocumentSize] = {0};
  if (CurlGetStringDirect(kMetadataUrl, text, sizeof text) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to get support info");
    return -1;
  }
  Json::Value root;
  if (!ParseDocument(text, root)) {
    VMCOMM_LOG(LOG_ERR, "Failed to parse response: %s", LogSafe(text).c_str());
    return -1;
  }
  // Member lookups throw on anything but an object, reading a text throws
  // on anything but a string.
  if (!root.isObject() || !IsTextMember(root, "project_id") || !IsTextMember(root, "uuid")) {
    VMCOMM_LOG(LOG_ERR, "Invalid Json response: %s", LogSafe(ZARNJsonToString(root)).c_str());
    return -1;
  }
  CopyText(projectId, projectIdSize, root["project_id"].asCString());
  CopyText(uuid, uuidSize, root["uuid"].asCString());
  return 0;
}

}  // namespace

extern "C" GUESTINFO_API int TESKGetSupportInfo(char *projectId, int projectIdSize, char *uuid,
                                                int uuidSize) {
  if (!BufferUsable(projectId, projectIdSize) || !BufferUsable(uuid, uuidSize)) {
    VMCOMM_LOG(LOG_ERR, "bad parameter");
    return -1;
  }
  return NoThrow([&] { return ReadSupportInfo(projectId, projectIdSize, uuid, uuidSize); });
}
