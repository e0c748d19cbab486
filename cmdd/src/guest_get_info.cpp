// One combined report: uptime, addresses and web settings, each embedded as
// its own complete answer.
#include <climits>
#include <cstdio>
#include <string>

#include "guest_command.h"
#include "guest_get_ip.h"
#include "guest_get_zem_setting.h"
#include "handler_version.h"
#include "reply_text.h"
#include "vmcomm_log.h"
#include "zarnsdk.h"

namespace {

constexpr const char *kReport = "{\"data\":{\"uptime\":%s,\"ip\":%s,\"zem_setting\":%s},\"success\":true}";
constexpr const char *kIpBeforeBoot = "{\"data\":[{\"name\":\"eth0\",\"ip\":\"%s\"}],\"success\":true}";
constexpr int kBootStepUp = 4;  // from here on the addresses are final

// What the address answer may take, its NUL included, so that the whole
// report fits the frame. All else is the report with the addresses left out
// and the longest web-settings answer (both ports at their widest, "false");
// the answer's NUL stands for the report's own.
size_t RoomForIp(const char *uptime) {
  std::string settings = cmdd::ZemSettingText(INT_MIN, INT_MIN, false);
  int others = snprintf(nullptr, 0, kReport, uptime, "", settings.c_str());
  if (others < 0) return 0;
  size_t used = static_cast<size_t>(others);
  return used < cmdd::kReplyRoom ? cmdd::kReplyRoom - used : 0;
}

}  // namespace

extern "C" int GuestGetInfo(int32_t *error, const uint8_t *szDataIn, int32_t dataInLen,
                            uint8_t *dataOut, int32_t *dataOutLen) {
  if (dataOut == nullptr || dataOutLen == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    *error = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  uint8_t uptime[cmdd::kReplyRoom] = {0}, ip[cmdd::kReplyRoom] = {0},
          settings[cmdd::kReplyRoom] = {0};
  int32_t len = 0;
  // The parts are written to private buffers; the request stays readable
  // until the report is written over it at the end.
  if (HandleGetUptime(error, 1, szDataIn, dataInLen, uptime, &len) < 0) {
    *error = VMCOMM_ERR_FAILED;
    return -1;
  }
  if (ZARNSystemGetBootStep() == kBootStepUp) {
    size_t room = RoomForIp(reinterpret_cast<char *>(uptime));
    if (cmdd::GuestGetIpWithin(error, szDataIn, ip, &len, room) < 0) {
      *error = VMCOMM_ERR_FAILED;
      return -1;
    }
  } else {
    snprintf(reinterpret_cast<char *>(ip), sizeof ip, kIpBeforeBoot, "");
  }
  if (HandleGetZemSetting(error, 1, szDataIn, dataInLen, settings, &len) < 0) {
    *error = VMCOMM_ERR_FAILED;
    return -1;
  }
  cmdd::ReplyText(dataOut, dataOutLen, kReport, reinterpret_cast<char *>(uptime),
                  reinterpret_cast<char *>(ip), reinterpret_cast<char *>(settings));
  return 0;
}

extern "C" int HandleGetInfo(int32_t *error, int32_t version, const uint8_t *szDataIn,
                             int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen) {
  if (!cmdd::AcceptVersion(error, version)) return -1;
  return GuestGetInfo(error, szDataIn, dataInLen, dataOut, dataOutLen);
}
