// What the service configuration modules share: a json-c reference held for
// the length of a scope, the argument guard's log line, and the row lookup
// of the configuration-information table.
#pragma once

#include <json-c/json.h>

#include <memory>

#include "ylibc_log.h"
#include "ylibc_servicecfg.h"

namespace servicecfg {

struct JsonPut {
  void operator()(json_object *obj) const { json_object_put(obj); }
};
// One reference, dropped when the holder goes out of scope.
using JsonRef = std::unique_ptr<json_object, JsonPut>;

// The row whose bit is exactly `bit`, or nullptr.
const YLIBSERVICECFG_INFO_BIT *InfoRowFind(int bit);

// A scratch string list freed at the end of the scope. Calls that may grow
// it take the address of `list`, which then names the moved block.
struct ScratchList {
  YLIBSZLIST *list;
  explicit ScratchList(int size) : list(YLIBCSzListAlloc(size)) {}
  ~ScratchList() { YLIBCSzListFree(list); }
  ScratchList(const ScratchList &) = delete;
  ScratchList &operator=(const ScratchList &) = delete;
};

}  // namespace servicecfg

// Logs the text of a failed precondition as callers' support tools expect.
#define SERVICECFG_LOG_BAD_ARG(conditionText) \
  YLIBC_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", (conditionText), 0)
