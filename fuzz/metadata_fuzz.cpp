// A metadata document of any contents, served by the link-local web server
// and read by TESKGetSupportInfo into buffers of any size.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "hostquery.h"
#include "testbed/http_server.h"

namespace {

// A buffer the call filled must hold a terminated text.
bool Terminated(const std::vector<char> &buf) { return memchr(buf.data(), '\0', buf.size()) != nullptr; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<char> projectId(input.ConsumeIntegralInRange<size_t>(1, 200));
  std::vector<char> uuid(input.ConsumeIntegralInRange<size_t>(1, 200));
  testbed::HttpResponse response;
  response.pieces.push_back(input.ConsumeRemainingBytesAsString());
  static testbed::HttpServer server;
  server.SetResponse(response);
  if (TESKGetSupportInfo(projectId.data(), static_cast<int>(projectId.size()), uuid.data(),
                         static_cast<int>(uuid.size())) == 0 &&
      (!Terminated(projectId) || !Terminated(uuid))) {
    abort();
  }
  return 0;
}
