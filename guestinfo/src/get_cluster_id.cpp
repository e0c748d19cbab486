// The cluster id: the host's answer on the virtual-machine edition, the
// project id of the cloud instance on the cloud edition.
#include "bounded_text.h"
#include "host_reply.h"
#include "hostquery.h"
#include "no_throw.h"
#include "vmcomm.h"
#include "vmcomm_log.h"
#include "ylibc_probe.h"

namespace {

// Three seconds for the host's answer, where the identity queries wait ten.
constexpr uint32_t kHostWaitUs = 3000000;
constexpr int kSupportInfoSize = 128;

// The metadata service returns both project id and uuid; only the project id is the cluster id,
// cut by CopyText to fit size.
int TeskClusterID(char *buf, int size) {
  char projectId[kSupportInfoSize] = {0};
  char uuid[kSupportInfoSize] = {0};
  if (TESKGetSupportInfo(projectId, sizeof projectId, uuid, sizeof uuid) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to get tesk info");
    return -1;
  }
  CopyText(buf, size, projectId);
  return 0;
}

// Unlike AskHostIdentity, any status other than VMCOMM_ERR_NONE fails here, even when text came
// back.
int OrvaClusterID(char *buf, int size) {
  HostReply reply = AskHost(CMD_HOST_GET_CLUSTER_ID, kHostWaitUs);
  if (reply.result < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to get orva cluster id");
    return -1;
  }
  if (reply.status != VMCOMM_ERR_NONE) {
    VMCOMM_LOG(LOG_ERR, "errno=[%d]: VM comm error", reply.status);
    return -1;
  }
  // A control character rejects the whole answer, so buf keeps whatever it held before.
  if (!reply.received || HasControl(reply.text)) {
    VMCOMM_LOG(LOG_ERR, "Failed to get cluster id");
    return -1;
  }
  CopyText(buf, size, reply.text);
  return 0;
}

}  // namespace

extern "C" GUESTINFO_API int ORVAGetClusterID(char *buf, int size) {
  if (!BufferUsable(buf, size)) {
    VMCOMM_LOG(LOG_ERR, "bad parameter");
    return -1;
  }
  // buf was checked before either path; NoThrow turns anything thrown into -1.
  return NoThrow([&] { return YLIBCIsTESK() ? TeskClusterID(buf, size) : OrvaClusterID(buf, size); });
}
