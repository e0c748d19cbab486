/*
 * Shared by the identity queries: one host question with a ten-second wait, its text copied into
 * buf; any exception becomes false.
 */
#include "identity_query.h"

#include "bounded_text.h"
#include "host_reply.h"
#include "no_throw.h"

namespace {
constexpr uint32_t kHostWaitUs = 10000000;
}  // namespace

bool AskHostIdentity(int command, char *buf, int size) {
  return NoThrow([&] {
           HostReply reply = AskHost(command, kHostWaitUs);
           // reply.status is not checked, so a host error that still carries text succeeds.
           if (reply.result < 0 || !reply.received || reply.text.empty() ||
               HasControl(reply.text)) {
             return -1;
           }
           CopyText(buf, size, reply.text);
           return 0;
         }) == 0;
}
