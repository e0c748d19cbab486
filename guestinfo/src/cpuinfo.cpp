// The CPU description: the host's answer on the virtual-machine edition; on
// the cloud edition words picked from the processor table. Both become one
// JSON object, read by the same code.
#include <json-c/json.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bounded_text.h"
#include "host_reply.h"
#include "hostquery.h"
#include "no_throw.h"
#include "vmcomm.h"
#include "vmcomm_log.h"
#include "ylibc_probe.h"

namespace {

constexpr uint32_t kHostWaitUs = 3000000;
constexpr int kValueSize = 128;

// The first entry, in list order, that occurs anywhere in the model name.
constexpr std::array kVendors{"Intel", "AMD", "QEMU", "Common"};
constexpr std::array kFamilies{"Core", "Xeon", "Atom", "Opteron", "Virtual CPU", "KVM"};
constexpr std::array kGenerations{"Haswell", "Broadwell", "Skylake", "Ivy Bridge", "Sandy Bridge"};

template <size_t N>
const char *PickWord(const char *model, const std::array<const char *, N> &words) {
  for (const char *word : words) {
    if (strstr(model, word) != nullptr) return word;
  }
  return "Unknown";
}

struct JsonPut {
  void operator()(json_object *obj) const { json_object_put(obj); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// The answer as a JSON object, with the text it was read from for the log.
struct Answer {
  JsonPtr root;
  std::string text;
};

// The value of the "key\t: value" line of /proc/cpuinfo into a 128-byte
// buffer: the first such line, or with lastMatch the last. 0 also when no
// line matches (the buffer is then left as it was); -1 when the file cannot
// be opened.
int ReadCPUInfoKey(char *value, const char *key, int lastMatch) {
  std::ifstream in("/proc/cpuinfo");
  if (!in) return -1;
  const std::string prefix = std::string(key) + "\t: ";
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    CopyText(value, kValueSize, std::string_view(line).substr(prefix.size()));
    if (!lastMatch) break;
  }
  return 0;
}

// The processors are numbered from 0; the last number plus one counts them.
int CountFromLastProcessor(const char *number) {
  long last = strtol(number, nullptr, 10);
  if (last < 0 || last >= INT_MAX) return -1;
  return static_cast<int>(last) + 1;
}

Answer TeskCPUInfo() {
  char model[kValueSize] = {0};
  char cores[kValueSize] = {0};
  char processor[kValueSize] = {0};
  if (ReadCPUInfoKey(model, "model name", 0) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to get cpu model name");
    VMCOMM_LOG(LOG_ERR, "Failed to get tesk cpuinfo");
    return {};
  }
  if (ReadCPUInfoKey(cores, "cpu cores", 0) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to get cpu core number");
    VMCOMM_LOG(LOG_ERR, "Failed to get tesk cpuinfo");
    return {};
  }
  int count = -1;
  if (ReadCPUInfoKey(processor, "processor", 1) == 0) count = CountFromLastProcessor(processor);
  std::string description = std::string(PickWord(model, kVendors)) + ", " +
                            PickWord(model, kFamilies) + ", " + PickWord(model, kGenerations) +
                            ", " + cores;
  // Built member by member: the model text may hold quotes or backslashes.
  JsonPtr root(json_object_new_object());
  if (count < 0 || root == nullptr ||
      json_object_object_add(root.get(), "cpuinfo",
                             json_object_new_string(description.c_str())) != 0 ||
      json_object_object_add(root.get(), "vcpu_num", json_object_new_int(count)) != 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to get tesk cpuinfo");
    return {};
  }
  std::string text = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN);
  return {std::move(root), std::move(text)};
}

Answer OrvaCPUInfo() {
  HostReply reply = AskHost(CMD_HOST_GET_CPU_INFO, kHostWaitUs);
  if (reply.result < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to get orva cpuinfo");
    return {};
  }
  if (reply.status != VMCOMM_ERR_NONE) {
    VMCOMM_LOG(LOG_ERR, "errno=[%d]: VM comm error", reply.status);
    return {};
  }
  if (!reply.received) {
    VMCOMM_LOG(LOG_ERR, "Failed to get orva cpuinfo");
    return {};
  }
  JsonPtr root(json_tokener_parse(reply.text.c_str()));
  if (root == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Failed to parse json %s", LogSafe(reply.text).c_str());
    return {};
  }
  return {std::move(root), std::move(reply.text)};
}

// Takes "cpuinfo" (a string) and "vcpu_num" (an integer) from the answer.
int TakeAnswer(const Answer &from, char *answer, int *vcpuNum) {
  json_object *root = from.root.get();
  json_object *info = nullptr;
  json_object *count = nullptr;
  if (!json_object_object_get_ex(root, "cpuinfo", &info) ||
      !json_object_object_get_ex(root, "vcpu_num", &count) ||
      !json_object_is_type(info, json_type_string) || !json_object_is_type(count, json_type_int)) {
    VMCOMM_LOG(LOG_ERR, "Json format error %s", LogSafe(from.text).c_str());
    return -1;
  }
  CopyText(answer, HOSTQUERY_CPUINFO_SIZE, json_object_get_string(info));
  *vcpuNum = json_object_get_int(count);
  return 0;
}

}  // namespace

extern "C" GUESTINFO_API int ORVAGetCPUInfo(char **cpuInfo, int *vcpuNum) {
  if (cpuInfo == nullptr || vcpuNum == nullptr) {
    VMCOMM_LOG(LOG_ERR, "bad parameter");
    return -1;
  }
  *cpuInfo = static_cast<char *>(calloc(1, HOSTQUERY_CPUINFO_SIZE));
  if (*cpuInfo == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Failed to malloc memory for cpuinfo");
    return -1;
  }
  char *answer = *cpuInfo;
  return NoThrow([&] {
    Answer from = YLIBCIsTESK() ? TeskCPUInfo() : OrvaCPUInfo();
    if (from.root == nullptr) return -1;
    return TakeAnswer(from, answer, vcpuNum);
  });
}
