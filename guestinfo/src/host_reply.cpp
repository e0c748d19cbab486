// The host's replies are bytes of a stated length. It usually counts a
// closing NUL, but nothing makes it send one, so the text ends at the first
// NUL or at the stated length, whichever comes first.
#include "host_reply.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "vmcomm.h"

HostReply AskHost(int command, uint32_t timeoutUs) {
  HostReply reply;
  void *data = nullptr;
  uint32_t length = 0;
  reply.result = VMCommGuestCommand(&reply.status, command, 1, nullptr, 0, &data, &length, 1,
                                    timeoutUs);
  std::unique_ptr<void, decltype(&free)> owned(data, &free);
  if (reply.result != 0 || data == nullptr) return reply;
  reply.received = true;
  reply.length = length;
  const char *bytes = static_cast<const char *>(data);
  reply.text.assign(bytes, strnlen(bytes, length));
  return reply;
}
