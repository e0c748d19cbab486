// Reset of the system configuration by the platform's own tool. The host is
// answered only once the tool has ended, with its verdict.
#include "guest_command.h"
#include "handler_version.h"
#include "vmcomm_log.h"
#include "ylibc_proc.h"

namespace {

constexpr const char *kResetTool = "/usr/zarn/sbin/zarnmirqdefault";
// The tool runs detached from us: a session of its own, "/" as its working
// folder, only "PATH" in its environment, none of our lock files and its
// standard descriptors on "/dev/null".
constexpr YLIBC_FORK_FLAGS kToolFlags = YLIBC_FORK_NORMAL_PRIORITY | YLIBC_FORK_NEW_SESSION |
                                        YLIBC_FORK_CHDIR_ROOT | YLIBC_FORK_CLEAR_ENV |
                                        YLIBC_FORK_CLOSE_LOCKS | YLIBC_FORK_NULL_STDIO;
static_assert(kToolFlags == 0xBB);

}  // namespace

extern "C" int GuestReset(int32_t *error, int32_t version, const uint8_t *, int32_t,
                          uint8_t *dataOut, int32_t *dataOutLen) {
  if (!cmdd::AcceptVersion(error, version)) return -1;
  int rc = YLIBCExecl(kResetTool, kToolFlags, "--reset-config", nullptr);
  if (rc == 0) {
    *error = VMCOMM_ERR_NONE;
  } else {
    VMCOMM_LOG(LOG_ERR, "Failed to reset");
    *error = VMCOMM_ERR_FAILED;
  }
  if (dataOut != nullptr) dataOut[0] = '\0';
  if (dataOutLen != nullptr) *dataOutLen = 0;
  return rc == 0 ? 0 : -1;
}
