// The configuration-information table, and reading one of its lists from
// the merged view of a service.

#include "servicecfg_internal.h"
#include "ylibc_error.h"

namespace {

const YLIBSERVICECFG_INFO_BIT YLIBServicecfgInfoBits[] = {
    {YLIB_SERVICECFG_VOLUME, "volume", "required_resource", YLIB_SERVICECFG_OVERRIDE},
    {YLIB_SERVICECFG_SHARE, "share", "required_resource", YLIB_SERVICECFG_OVERRIDE},
    // The writable copy of "custom" lives at the top of the run-time layer.
    {YLIB_SERVICECFG_CUSTOM, "custom", nullptr, YLIB_SERVICECFG_RUNTIME},
    {YLIB_SERVICECFG_UPSTART, "upstart", "init_job_map", YLIB_SERVICECFG_OVERRIDE},
    {YLIB_SERVICECFG_SYSV, "sysv", "init_job_map", YLIB_SERVICECFG_OVERRIDE},
    {YLIB_SERVICECFG_REQUIRED_SERVICE, "required_zarnservice", nullptr, YLIB_SERVICECFG_OVERRIDE},
    {YLIB_SERVICECFG_CONFLICT_SERVICE, "conflict_zarnservice", nullptr, YLIB_SERVICECFG_OVERRIDE},
    {YLIB_SERVICECFG_FIREWALL_SECTION, "firewall_section_map", nullptr, YLIB_SERVICECFG_OVERRIDE},
    {YLIB_SERVICECFG_REQUEST_SERVICE, "request_service", nullptr, YLIB_SERVICECFG_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

// Adds the row's strings from the merged object: 0, or -1 with the error set.
int AddRowStrings(json_object *merged, const YLIBSERVICECFG_INFO_BIT *row, YLIBSZLIST **ppList) {
  if (!json_object_is_type(merged, json_type_object)) {
    YLIBC_ERR_SET(YLIBC_ERR_FORMAT);
    return -1;
  }
  json_object *container = merged;
  if (row->parent != nullptr && !json_object_object_get_ex(merged, row->parent, &container)) {
    return 0;  // no parent object, nothing to add
  }
  if (!json_object_is_type(container, json_type_object)) {
    YLIBC_ERR_SET(YLIBC_ERR_FORMAT);
    return -1;
  }
  return YLIBServicecfgListGetFromArray(container, row->key, ppList) < 0 ? -1 : 0;
}

}  // namespace

const YLIBSERVICECFG_INFO_BIT *servicecfg::InfoRowFind(int bit) {
  for (const YLIBSERVICECFG_INFO_BIT *row = YLIBServicecfgInfoBits; row->key != nullptr; ++row) {
    if (row->bit == bit) return row;
  }
  return nullptr;
}

extern "C" ZARNCORE_API const YLIBSERVICECFG_INFO_BIT *YLIBServicecfgConfigInfoTable(void) {
  return YLIBServicecfgInfoBits;
}

extern "C" ZARNCORE_API int YLIBServicecfgConfigInfoGet(const char *szServ, int bit,
                                                        YLIBSZLIST **ppList) {
  const YLIBSERVICECFG_INFO_BIT *row = servicecfg::InfoRowFind(bit);
  if (szServ == nullptr || ppList == nullptr || *ppList == nullptr || row == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  servicecfg::JsonRef merged(YLIBServicecfgMergedObjectGet(szServ));
  if (merged == nullptr) return -1;
  return AddRowStrings(merged.get(), row, ppList);
}
