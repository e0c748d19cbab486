// A late-response registry of any contents through the bridge's sweep. A
// record that names a waiting answer takes it out of its queue, and the
// registry that remains holds only well-formed, counted records.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

// "<type> <key> <count>\n": a type of at least 1, a count the sweep raised.
bool WellFormed(const std::string &line) {
  long type = 0;
  int key = 0, count = 0, used = 0;
  return sscanf(line.c_str(), "%ld %d %d%n", &type, &key, &count, &used) == 3 &&
         static_cast<size_t>(used) == line.size() && type >= 1 && count >= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // One late answer waits, so that a record naming it has something to take.
  VMCommMessage late;
  memset(&late, 0, sizeof late);
  late.mtype = 7;
  if (VMCommSendMsgToQueue(VMCOMM_KEY_HOST_RESPONSE, &late) != 0) abort();
  fuzz::Lay(VMCOMM_EXPIRED_FILE, data, size);
  VMCommClearAllExpiredMessage();
  std::string kept = fuzz::Contents(VMCOMM_EXPIRED_FILE);
  size_t start = 0;
  while (start < kept.size()) {
    size_t end = kept.find('\n', start);
    if (end == std::string::npos || !WellFormed(kept.substr(start, end - start))) abort();
    start = end + 1;
  }
  fuzz::Drain(VMCOMM_KEY_HOST_RESPONSE);
  return 0;
}
