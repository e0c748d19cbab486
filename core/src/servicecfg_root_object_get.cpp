// Reading the configuration layers of a service, one file or all three
// merged: the definition, overlaid by the override, overlaid by the
// run-time object.
//
// A definition is used only when it passes validation. An override or
// run-time file that does not parse reads as an empty object (the next set
// rewrites it); one that parses to anything but an object is removed, so the
// service falls back to its definition.

#include <unistd.h>

#include "servicecfg_internal.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

using servicecfg::JsonRef;

constexpr int kPathSize = 4095;

json_object *ParseOrEmpty(const char *path, bool exists, const char *szServ) {
  json_object *obj = exists ? json_object_from_file(path) : nullptr;
  if (obj == nullptr) obj = json_object_new_object();
  if (obj == nullptr) {
    YLIBC_LOG(LOG_ERR, "Failed to create json object for service [%s]", szServ);
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
  }
  return obj;
}

json_object *CheckedDefinition(JsonRef obj, const char *path, const char *szServ) {
  if (!json_object_is_type(obj.get(), json_type_object)) {
    YLIBC_LOG(LOG_ERR, "Incorrect object format on service [%s]", szServ);
    YLIBC_ERR_SET(YLIBC_ERR_FORMAT);
    return nullptr;
  }
  if (YLIBServicecfgValidate(path) != 0) {
    YLIBC_LOG(LOG_ERR, "Failed to validate service file [%s]", path);
    return nullptr;
  }
  return obj.release();
}

json_object *CheckedLayer(JsonRef obj, const char *path, const char *szServ, int type) {
  if (!json_object_is_type(obj.get(), json_type_object)) {
    YLIBC_LOG(LOG_ERR, "Incorrect object format on service [%s] type [%d] config, remove file [%s]",
              szServ, type, path);
    unlink(path);
    YLIBC_ERR_SET(YLIBC_ERR_FORMAT);
    return nullptr;
  }
  return obj.release();
}

}  // namespace

extern "C" ZARNCORE_API json_object *YLIBServicecfgRootObjectGet(const char *szServ, int type) {
  if (szServ == nullptr) {
    SERVICECFG_LOG_BAD_ARG("((void *)0) != szServ");
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  char path[kPathSize];
  if (YLIBServicecfgConfigPathGet(type, szServ, path, sizeof path) != 0) {
    YLIBC_LOG(LOG_ERR, "Fail to get config for service [%s]", szServ);
    return nullptr;
  }
  bool exists = YLIBCFileExist(path) == 1;
  if (type == YLIB_SERVICECFG_DEFINITION && !exists) {
    YLIBC_LOG(LOG_ERR, "service config for service [%s] is not exist", szServ);
    YLIBC_ERR_SET(YLIBC_ERR_NOT_FOUND);
    return nullptr;
  }
  JsonRef obj(ParseOrEmpty(path, exists, szServ));
  if (obj == nullptr) return nullptr;
  return type == YLIB_SERVICECFG_DEFINITION ? CheckedDefinition(std::move(obj), path, szServ)
                                            : CheckedLayer(std::move(obj), path, szServ, type);
}

extern "C" ZARNCORE_API void YLIBServicecfgObjectMerge(json_object *pSrc, json_object *pDst) {
  if (!json_object_is_type(pSrc, json_type_object) ||
      !json_object_is_type(pDst, json_type_object)) {
    return;
  }
  json_object_object_foreach(pSrc, key, value) {
    // The destination holds its own reference; one it could not take is
    // given back.
    if (json_object_object_add(pDst, key, json_object_get(value)) != 0) json_object_put(value);
  }
}

extern "C" ZARNCORE_API json_object *YLIBServicecfgMergedObjectGet(const char *szServ) {
  if (szServ == nullptr) {
    SERVICECFG_LOG_BAD_ARG("((void *)0) != szServ");
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  json_object *merged = YLIBServicecfgRootObjectGet(szServ, YLIB_SERVICECFG_DEFINITION);
  if (merged == nullptr) return nullptr;
  for (int type : {YLIB_SERVICECFG_OVERRIDE, YLIB_SERVICECFG_RUNTIME}) {
    JsonRef layer(YLIBServicecfgRootObjectGet(szServ, type));
    YLIBServicecfgObjectMerge(layer.get(), merged);
  }
  return merged;
}
