// The guest's UUID, as the host assigned it.
#include "bounded_text.h"
#include "guestident.h"
#include "identity_query.h"
#include "vmcomm.h"
#include "vmcomm_log.h"

// Returns 0 with buf holding the uuid, cut to size-1 characters if longer; -1 leaves buf as it
// was.
extern "C" GUESTINFO_API int ORVAGetUUID(char *buf, int size) {
  if (!BufferUsable(buf, size)) {
    VMCOMM_LOG(LOG_ERR, "bad parameter");
    return -1;
  }
  if (!AskHostIdentity(CMD_HOST_GET_UUID, buf, size)) {
    VMCOMM_LOG(LOG_ERR, "Failed to get orva uuid");
    return -1;
  }
  return 0;
}
