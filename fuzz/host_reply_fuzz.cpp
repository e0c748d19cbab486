// A reply frame from the host (its result code, stated length and data)
// read by each guest program that asks the host something: the CPU
// description and the cluster id of libhostquery, the UUID and the serial
// number of libguestident, and netpreinit's pre-boot handshake.
//
// The reply waits on the response queue before the question is asked: the
// request id is pinned (rand below takes the C library's place in this
// process), so the requester finds its answer at its first look and never
// sleeps.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "guestident.h"
#include "hostquery.h"

int NetpreinitMain();

namespace {

constexpr int kRequestId = 4242;

void CPUInfo(char *, int) {
  char *info = nullptr;
  int vcpus = 0;
  if (ORVAGetCPUInfo(&info, &vcpus) == 0 && strnlen(info, HOSTQUERY_CPUINFO_SIZE) == HOSTQUERY_CPUINFO_SIZE) {
    abort();
  }
  free(info);
}
void ClusterID(char *buf, int size) { ORVAGetClusterID(buf, size); }
void UUID(char *buf, int size) { ORVAGetUUID(buf, size); }
void SerialNumber(char *buf, int size) { ORVAGetSerialNumber(buf, size); }
void PreBoot(char *, int) { NetpreinitMain(); }

using Reader = void (*)(char *buf, int size);
constexpr Reader kReaders[] = {CPUInfo, ClusterID, UUID, SerialNumber, PreBoot};

}  // namespace

extern "C" __attribute__((visibility("default"))) int rand() { return kRequestId; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  Reader read = kReaders[input.ConsumeIntegralInRange<size_t>(0, std::size(kReaders) - 1)];
  int bufSize = input.ConsumeIntegralInRange<int>(1, 300);
  VMCommMessage reply;
  memset(&reply, 0, sizeof reply);
  reply.mtype = kRequestId;
  reply.errCode = input.ConsumeIntegral<int32_t>();
  reply.dataOutLen = input.ConsumeIntegral<uint32_t>();
  std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(sizeof reply.dataBuf);
  std::copy(bytes.begin(), bytes.end(), reply.dataBuf);
  if (VMCommSendMsgToQueue(VMCOMM_KEY_HOST_RESPONSE, &reply) != 0) abort();
  // Exactly `bufSize` bytes on the heap, so one byte too many is caught.
  std::vector<char> buf(static_cast<size_t>(bufSize));
  read(buf.data(), bufSize);
  if (memchr(buf.data(), 0, buf.size()) == nullptr) abort();
  fuzz::Drain(VMCOMM_KEY_TO_HOST);
  fuzz::Drain(VMCOMM_KEY_HOST_RESPONSE);
  return 0;
}
