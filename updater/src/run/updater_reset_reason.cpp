// Package services that an update stopped carry "zem-upgrade" in their
// run-time "custom" list; after a failed update on the build that keeps it
// there, the item is taken out again so the packages start as before.

#define ZEM_LOG_MODULE "updater"

#include "updater_reset_reason.h"

#include "updater_err_log.h"
#include "ylibc_list.h"
#include "ylibc_servicecfg.h"

namespace {

const char kUpgradeReason[] = "zem-upgrade";

struct ListHolder {
  YLIBSZLIST *list = YLIBCSzListAlloc(1024);
  ~ListHolder() { YLIBCSzListFree(list); }
};

void ResetService(const char *service, YLIBSZLIST **reasons) {
  YLIBCSzListRemoveAll(*reasons);
  if (YLIBServicecfgConfigInfoGet(service, YLIB_SERVICECFG_CUSTOM, reasons) < 0) {
    UPDT_LOG_WITH_ERROR("Failed to get info of %s ", service);
    return;
  }
  int i = YLIBCSzListFind(*reasons, kUpgradeReason);
  if (i < 0) return;
  if (YLIBCSzListRemove(*reasons, i) == nullptr ||
      YLIBServicecfgConfigInfoSet(service, YLIB_SERVICECFG_CUSTOM, *reasons) < 0) {
    UPDT_LOG_WITH_ERROR("Failed to reset %s ", service);
  }
}

}  // namespace

extern "C" void UPDTResetUpgradeReason(void) {
  ListHolder services;
  ListHolder reasons;
  if (services.list == nullptr || reasons.list == nullptr) {
    UPDT_LOG_WITH_ERROR("Failed to alloc list ");
    return;
  }
  if (YLIBServiceEnum(&services.list) < 0) {
    UPDT_LOG_WITH_ERROR("Failed to enum service ");
    return;
  }
  for (int i = 0; i < services.list->nItem; ++i) {
    const char *service = YLIBCSzListGet(services.list, i);
    if (service != nullptr && YLIBServiceIsPackage(service) != 0) {
      ResetService(service, &reasons.list);
    }
  }
}
