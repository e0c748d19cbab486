// Replacing one list of the configuration-information table in the layer
// that the table names for it (override or run-time). The definition is
// never written: a change shows in the merged view through that layer.

#include "servicecfg_internal.h"
#include "ylibc_error.h"

namespace {

using servicecfg::JsonRef;

// The object that holds the row's key, made empty when missing or not an
// object; nullptr when memory ran out.
json_object *Container(json_object *root, const YLIBSERVICECFG_INFO_BIT *row) {
  if (row->parent == nullptr) return root;
  json_object *parent = nullptr;
  if (json_object_object_get_ex(root, row->parent, &parent) &&
      json_object_is_type(parent, json_type_object)) {
    return parent;
  }
  parent = json_object_new_object();
  if (parent == nullptr || json_object_object_add(root, row->parent, parent) != 0) {
    json_object_put(parent);
    return nullptr;
  }
  return parent;
}

json_object *StringArray(YLIBSZLIST *pList) {
  JsonRef array(json_object_new_array());
  if (array == nullptr) return nullptr;
  for (int i = 0; i < pList->nItem; ++i) {
    json_object *text = json_object_new_string(pList->item[i]);
    if (text == nullptr || json_object_array_add(array.get(), text) != 0) {
      json_object_put(text);
      return nullptr;
    }
  }
  return array.release();
}

// Puts the list under the row's key, or removes the key for an empty list.
bool Replace(json_object *root, const YLIBSERVICECFG_INFO_BIT *row, YLIBSZLIST *pList) {
  json_object *container = Container(root, row);
  if (container == nullptr) return false;
  json_object_object_del(container, row->key);
  if (pList == nullptr || pList->nItem <= 0) return true;
  json_object *array = StringArray(pList);
  if (array == nullptr || json_object_object_add(container, row->key, array) != 0) {
    json_object_put(array);
    return false;
  }
  return true;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBServicecfgConfigInfoSet(const char *szServ, int bit,
                                                        YLIBSZLIST *pList) {
  const YLIBSERVICECFG_INFO_BIT *row = servicecfg::InfoRowFind(bit);
  if (szServ == nullptr || row == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  JsonRef root(YLIBServicecfgRootObjectGet(szServ, row->type));
  if (root == nullptr) {
    YLIBC_LOG(LOG_ERR, "Failed to get json object for set service config info");
    return -1;
  }
  if (!json_object_is_type(root.get(), json_type_object)) {
    YLIBC_ERR_SET(YLIBC_ERR_FORMAT);
    return -1;
  }
  if (!Replace(root.get(), row, pList)) {
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  return YLIBServicecfgRootObjectSet(szServ, root.get(), row->type);
}
