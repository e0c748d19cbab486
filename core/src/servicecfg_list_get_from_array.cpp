// Collecting the strings of one array member into a string list, each once.

#include "servicecfg_internal.h"
#include "ylibc_error.h"

extern "C" ZARNCORE_API int YLIBServicecfgListGetFromArray(json_object *pObj, const char *szKey,
                                                           YLIBSZLIST **ppList) {
  if (pObj == nullptr || szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  json_object *array = nullptr;
  if (!json_object_object_get_ex(pObj, szKey, &array) ||
      !json_object_is_type(array, json_type_array)) {
    return 0;
  }
  size_t count = json_object_array_length(array);
  for (size_t i = 0; i < count; ++i) {
    // Elements that are not strings are not names; they are skipped.
    json_object *element = json_object_array_get_idx(array, i);
    if (!json_object_is_type(element, json_type_string)) continue;
    const char *text = json_object_get_string(element);
    if (YLIBCSzListFind(*ppList, text) >= 0) continue;
    if (YLIBCSzListPush(ppList, text) < 0) return -1;
  }
  return (*ppList)->nItem;
}
