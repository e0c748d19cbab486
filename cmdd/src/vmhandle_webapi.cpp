// Web API relay: the host names an API, its version and a method; the call
// runs here, as "admin", and the API's JSON answer goes back.
#include <json/json.h>

#include "guest_command.h"
#include "handler_version.h"
#include "vmcomm_log.h"
#include "webapi_exec.h"
#include "zarnjson.h"

extern "C" int VMHandleWebapi(int32_t *error, const uint8_t *szDataIn, int32_t dataInLen,
                              uint8_t *dataOut, int32_t *dataOutLen) {
  // The length is the host's own count of request bytes: a negative one is
  // refused as 0 is, since a frame that states less than no request carries
  // none that could be trusted.
  if (szDataIn == nullptr || dataInLen <= 0 || dataOut == nullptr || dataOutLen == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    *error = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  Json::Value request(Json::objectValue);
  if (!ZARNJsonFromString(request, cmdd::RequestText(szDataIn))) {
    VMCOMM_LOG(LOG_ERR, "Failed to read request string");
    *error = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  if (!cmdd::IsWebapiRequest(request)) {
    VMCOMM_LOG(LOG_ERR, "Guest webapi: Invalid parameters");
    *error = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  cmdd::ExecWebapi(request, dataOut, dataOutLen);
  return 0;
}

extern "C" int HandleWebapi(int32_t *error, int32_t version, const uint8_t *szDataIn,
                            int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen) {
  if (!cmdd::AcceptVersion(error, version)) return -1;
  return VMHandleWebapi(error, szDataIn, dataInLen, dataOut, dataOutLen);
}
