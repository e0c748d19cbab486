// A whole frame from the host through the command daemon's dispatcher and
// whichever handler its command selects, in process.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "tessard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CommandFrame request;
  memset(&request, 0, sizeof request);
  memcpy(&request.frame, data, size < sizeof request.frame ? size : sizeof request.frame);
  // Freeze and thaw act on every mounted file system, and the folder this run
  // keeps its results in is the machine's own: they are left to their tests,
  // which run on images of their own. Their request is one json-c document.
  if (request.frame.command == CMD_GUEST_FS_FREEZE || request.frame.command == CMD_GUEST_FS_THAW) {
    return 0;
  }
  // Whatever the handler did, the answer must fit the frame it goes back in.
  TessardDispatch(&request);
  if (request.frame.dataOutLen > VMCOMM_MAX_DATA_SIZE) abort();
  if (request.frame.isSuccess > 1) abort();
  return 0;
}
