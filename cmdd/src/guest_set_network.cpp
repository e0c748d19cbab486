// Network settings through the web API relay. The network API redirects the
// caller to the new address unless "SERVER_ADDR" asks it not to, and the
// host, not a browser, is the caller here.
#include <json/json.h>

#include <cstdlib>
#include <string>

#include "guest_command.h"
#include "handler_version.h"
#include "vmcomm_log.h"
#include "webapi_exec.h"
#include "zarnjson.h"

namespace {

constexpr const char *kServerAddr = "SERVER_ADDR";
constexpr const char *kNoRedirect = "Let ZARN.Core.Network.Ethernet does not redirect.";

// Remembers "SERVER_ADDR" and puts it back on every way out of the command.
// An empty or unset value is not put back: the override then stays, but only
// in this command's process, which ends right after the reply.
class ServerAddrOverride {
 public:
  ServerAddrOverride() {
    const char *szValue = getenv(kServerAddr);
    if (szValue != nullptr) saved_ = szValue;
  }
  ~ServerAddrOverride() {
    if (!saved_.empty() && setenv(kServerAddr, saved_.c_str(), 1) != 0) {
      VMCOMM_LOG(LOG_ERR, "Failed to restore env, SERVER_ADDR");
    }
  }
  ServerAddrOverride(const ServerAddrOverride &) = delete;
  ServerAddrOverride &operator=(const ServerAddrOverride &) = delete;

  bool Set() { return setenv(kServerAddr, kNoRedirect, 1) == 0; }

 private:
  std::string saved_;
};

}  // namespace

extern "C" int GuestSetNetwork(int32_t *error, const uint8_t *szDataIn, int32_t dataInLen,
                               uint8_t *dataOut, int32_t *dataOutLen) {
  ServerAddrOverride serverAddr;
  // The length is the host's own count of request bytes: a negative one is
  // refused as 0 is, since a frame that states less than no request carries
  // none that could be trusted.
  if (szDataIn == nullptr || dataInLen <= 0 || dataOut == nullptr || dataOutLen == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    *error = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  std::string_view text = cmdd::RequestText(szDataIn);
  Json::Value request(Json::objectValue);
  if (!ZARNJsonFromString(request, text)) {
    VMCOMM_LOG(LOG_ERR, "Can not parse szDataIn to JSON. (%.*s)", static_cast<int>(text.size()),
               text.data());
    *error = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  if (!cmdd::IsWebapiRequest(request)) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameters.");
    *error = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  if (!serverAddr.Set()) {
    VMCOMM_LOG(LOG_ERR, "Failed to set env.");
    return -1;
  }
  cmdd::ExecWebapi(request, dataOut, dataOutLen);
  return 0;
}

extern "C" int HandleSetNetwork(int32_t *error, int32_t version, const uint8_t *szDataIn,
                                int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen) {
  if (!cmdd::AcceptVersion(error, version)) return -1;
  return GuestSetNetwork(error, szDataIn, dataInLen, dataOut, dataOutLen);
}
