// The guest's IP addresses: every address of every interface (list form), or
// the addresses of the interface that carries the default route.
#include "guest_get_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "guest_command.h"
#include "handler_version.h"
#include "reply_text.h"
#include "vmcomm_log.h"

namespace {

constexpr int kMaxElements = 64;
constexpr const char *kListHead = "{\"data\":[";
constexpr const char *kListTail = "],\"success\":true}";

class InterfaceAddresses {
 public:
  InterfaceAddresses() {
    if (getifaddrs(&list_) != 0) list_ = nullptr;  // no enumeration: no addresses
  }
  ~InterfaceAddresses() {
    if (list_ != nullptr) freeifaddrs(list_);
  }
  InterfaceAddresses(const InterfaceAddresses &) = delete;
  InterfaceAddresses &operator=(const InterfaceAddresses &) = delete;
  const ifaddrs *begin() const { return list_; }

 private:
  ifaddrs *list_ = nullptr;
};

// The address text of an AF_INET or AF_INET6 entry; false for anything else.
bool AddressText(const ifaddrs *ifa, std::string *text, bool *v6) {
  if (ifa->ifa_addr == nullptr) return false;
  char buf[INET6_ADDRSTRLEN] = {0};
  int family = ifa->ifa_addr->sa_family;
  if (family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr)->sin_addr, buf,
              INET_ADDRSTRLEN);
  } else if (family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr, buf,
              INET6_ADDRSTRLEN);
  } else {
    return false;
  }
  *text = buf;
  *v6 = family == AF_INET6;
  return true;
}

void StoreText(const std::string &text, uint8_t *dataOut, int32_t *dataOutLen) {
  memset(dataOut, 0, cmdd::kReplyRoom);
  memcpy(dataOut, text.c_str(), text.size() + 1);
  *dataOutLen = static_cast<int32_t>(text.size() + 1);
}

// The list form. Only whole elements are appended, and only while the
// closing text still fits behind them, so the answer stays valid JSON
// however many addresses the guest has.
int ListForm(uint8_t *dataOut, int32_t *dataOutLen, size_t room) {
  std::string text = kListHead;
  const size_t tailRoom = strlen(kListTail) + 1;
  InterfaceAddresses addresses;
  int written = 0;
  for (const ifaddrs *ifa = addresses.begin(); ifa != nullptr && written < kMaxElements;
       ifa = ifa->ifa_next) {
    std::string address;
    bool v6 = false;
    if (!AddressText(ifa, &address, &v6)) continue;
    std::string element = std::string(written == 0 ? "" : ",") + "{\"name\":\"" +
                          cmdd::JsonEscape(ifa->ifa_name) + (v6 ? "\",\"ipv6\":\"" : "\",\"ip\":\"") +
                          address + "\"}";
    if (text.size() + element.size() + tailRoom > room) break;
    text += element;
    ++written;
  }
  text += kListTail;
  StoreText(text, dataOut, dataOutLen);
  return 0;
}

// The interface of the first route with destination 0: true with its name
// in *name, or true with an empty name when there is no default route.
bool DefaultRouteInterface(FILE *routes, std::string *name) {
  char line[256];
  memset(line, 0, sizeof line);
  while (fgets(line, sizeof line, routes) != nullptr) {
    char *separator = strpbrk(line, " \t");
    unsigned long destination = 0;
    if (separator == nullptr || sscanf(separator + 1, "%lx", &destination) != 1) {
      VMCOMM_LOG(LOG_ERR, "Failed to parse kernel routing table: %s", strerror(errno));
      return false;
    }
    *separator = '\0';
    if (destination == 0) {
      *name = line;
      return true;
    }
    memset(line, 0, sizeof line);
  }
  name->clear();
  return true;
}

}  // namespace

extern "C" int GuestGetDefaultIp(int32_t *error, uint8_t *dataOut, int32_t *dataOutLen) {
  if (dataOut == nullptr || dataOutLen == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    *error = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  FILE *routes = fopen("/proc/net/route", "re");
  if (routes == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Failed to open kernel routing table: %s", strerror(errno));
    return -1;
  }
  std::string name;
  bool parsed = DefaultRouteInterface(routes, &name);
  fclose(routes);
  if (!parsed) return -1;
  std::string v4, v6;
  InterfaceAddresses addresses;
  for (const ifaddrs *ifa = addresses.begin(); ifa != nullptr && !name.empty();
       ifa = ifa->ifa_next) {
    std::string address;
    bool isV6 = false;
    if (name != ifa->ifa_name || !AddressText(ifa, &address, &isV6)) continue;
    (isV6 ? v6 : v4) = address;  // a later address of the same family wins
  }
  cmdd::ReplyText(dataOut, dataOutLen,
                  "{\"data\":{\"name\":\"%s\",\"ip\":\"%s\",\"ipv6\":\"%s\"},\"success\":true}",
                  cmdd::JsonEscape(name.c_str()).c_str(), v4.c_str(), v6.c_str());
  return 0;
}

namespace cmdd {

int GuestGetIpWithin(int32_t *error, const uint8_t *szDataIn, uint8_t *dataOut,
                     int32_t *dataOutLen, size_t room) {
  if (dataOut == nullptr || dataOutLen == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    *error = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  // The request area always holds at least 7 readable bytes.
  if (szDataIn != nullptr && memcmp(szDataIn, "default", 7) == 0) {
    return GuestGetDefaultIp(error, dataOut, dataOutLen);
  }
  return ListForm(dataOut, dataOutLen, room);
}

}  // namespace cmdd

extern "C" int GuestGetIp(int32_t *error, const uint8_t *szDataIn, int32_t, uint8_t *dataOut,
                          int32_t *dataOutLen) {
  return cmdd::GuestGetIpWithin(error, szDataIn, dataOut, dataOutLen, cmdd::kReplyRoom);
}

extern "C" int HandleGetIp(int32_t *error, int32_t version, const uint8_t *szDataIn,
                           int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen) {
  if (!cmdd::AcceptVersion(error, version)) return -1;
  return GuestGetIp(error, szDataIn, dataInLen, dataOut, dataOutLen);
}
