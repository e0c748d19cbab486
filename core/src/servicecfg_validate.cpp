// Whether a service definition file may be used: it must be readable JSON
// and hold each key of a fixed table with the right JSON type. Keys outside
// the table are allowed; array elements are not examined (readers skip the
// ones that are not strings).

#include <unistd.h>

#include <cerrno>

#include "servicecfg_internal.h"
#include "ylibc_error.h"

namespace {

// One expectation on a key of a definition: where it sits, which JSON type it must have, and
// whether it may be missing.
struct KeyRule {
  const char *key;
  const char *parent;  // nullptr: a top-level key
  json_type type;
  // Only absence is forgiven: an optional key that is present must still have the right type, and
  // a non-empty array if it is one.
  bool optional;
};

// The rules are checked in this order, and the all-null last entry ends the walk; "init_job_map"
// is required as an object before "upstart" is required inside it.
const KeyRule kRules[] = {
    {"service_name", nullptr, json_type_string, true},
    {"user_controllable", nullptr, json_type_string, true},
    {"support_one_click_enable", nullptr, json_type_string, true},
    {"auto_start", nullptr, json_type_string, false},
    {"volume", "required_resource", json_type_array, true},
    {"share", "required_resource", json_type_array, true},
    {"custom", "required_resource", json_type_array, true},
    {"init_job_map", nullptr, json_type_object, false},
    {"upstart", "init_job_map", json_type_array, false},
    {"sysv", "init_job_map", json_type_array, true},
    {"required_zarnservice", nullptr, json_type_array, true},
    {"conflict_zarnservice", nullptr, json_type_array, true},
    {"firewall_section_map", nullptr, json_type_array, true},
    {"status_hook", nullptr, json_type_string, true},
    {"start_hook", nullptr, json_type_string, true},
    {"stop_hook", nullptr, json_type_string, true},
    {"restart_hook", nullptr, json_type_string, true},
    {"reload_hook", nullptr, json_type_string, true},
    {"display_name", nullptr, json_type_string, true},
    {"skip_bootup_check", nullptr, json_type_string, true},
    {"request_service", nullptr, json_type_array, true},
    {"set_start_on_bootup", nullptr, json_type_string, true},
    {"set_stop_on_bootup", nullptr, json_type_string, true},
    {nullptr, nullptr, json_type_null, false},
};

bool RulePasses(json_object *root, const KeyRule &rule) {
  json_object *container = root;
  // A missing parent is judged by the child rule's own flag: "volume" passes with no
  // "required_resource", but "upstart" fails with no "init_job_map".
  if (rule.parent != nullptr && !json_object_object_get_ex(root, rule.parent, &container)) {
    if (rule.optional) return true;
    YLIBC_LOG(LOG_ERR, "required object [%s] is not exist", rule.parent);
    return false;
  }
  // For a top-level rule the container is the root itself, so a file whose JSON is an array or a
  // number fails here on the first rule.
  if (!json_object_is_type(container, json_type_object)) {
    // A root that is not an object has no parent key to name.
    YLIBC_LOG(LOG_ERR, "[%s] is not a json type object", rule.parent != nullptr ? rule.parent : "");
    return false;
  }
  json_object *value = nullptr;
  if (!json_object_object_get_ex(container, rule.key, &value)) {
    if (rule.optional) return true;
    YLIBC_LOG(LOG_ERR, "required key [%s] not exist", rule.key);
    return false;
  }
  if (!json_object_is_type(value, rule.type)) {
    YLIBC_LOG(LOG_ERR, "[%s] json type is not correct", rule.key);
    return false;
  }
  // Even optional arrays may not be empty: "share": [] fails, while leaving "share" out passes.
  if (rule.type == json_type_array && json_object_array_length(value) == 0) {
    YLIBC_LOG(LOG_ERR, "[%s] json array is empty", rule.key);
    return false;
  }
  return true;
}

bool AllRulesPass(json_object *root) {
  // The walk stops at the first failing rule, so only that key is logged.
  for (const KeyRule *rule = kRules; rule->key != nullptr; ++rule) {
    if (!RulePasses(root, *rule)) return false;
  }
  return true;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBServicecfgValidate(const char *szPath) {
  if (szPath == nullptr) {
    YLIBC_LOG(LOG_ERR, "Bad Parameters.");
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A missing file maps to not found; any other reason it cannot be read maps to YLIBC_ERR_CREATE.
  if (access(szPath, R_OK) != 0) {
    YLIBC_ERR_SET(errno == ENOENT ? YLIBC_ERR_NOT_FOUND : YLIBC_ERR_CREATE);
    return -1;
  }
  servicecfg::JsonRef root(json_object_from_file(szPath));
  if (root == nullptr) {
    YLIBC_LOG(LOG_ERR, "[%s] is not a json format file.", szPath);
    YLIBC_ERR_SET(YLIBC_ERR_FORMAT);
    return -1;
  }
  // A file that parses but not to an object reaches here and fails through the container check in
  // RulePasses.
  if (!AllRulesPass(root.get())) {
    YLIBC_LOG(LOG_ERR, "[%s] CheckFromat failed", szPath);
    YLIBC_ERR_SET(YLIBC_ERR_FORMAT);
    return -1;
  }
  return 0;
}
