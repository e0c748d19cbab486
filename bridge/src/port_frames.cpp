/*
 * Gathers one host frame over as many reads as it takes, keeping `have` between calls, then routes
 * it by its request flag. InboundReset must follow each whole or abandoned frame: a full `have`
 * otherwise returns kDone at once with the old frame.
 */
#include "port_frames.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

void InboundReset(InboundFrame *in) {
  memset(&in->frame, 0, sizeof in->frame);
  in->have = 0;
}

Io InboundRead(int port, InboundFrame *in) {
  uint8_t *bytes = reinterpret_cast<uint8_t *>(&in->frame);
  while (in->have < sizeof in->frame) {
    ssize_t n = read(port, bytes + in->have, sizeof in->frame - in->have);
    if (n > 0) {
      in->have += static_cast<size_t>(n);
    } else if (n == 0) {
      // A zero read means nobody at the host's end; bytes already gathered stay for the caller to
      // drop.
      return Io::kEnd;
    } else if (errno == EAGAIN) {
      return Io::kAgain;
    } else if (errno != EINTR) {
      return Io::kError;
    }
  }
  return Io::kDone;
}

int InboundRoute(const VMCommMessage &frame) {
  int key = frame.isRequest != 0 ? VMCOMM_KEY_HOST_REQUEST : VMCOMM_KEY_HOST_RESPONSE;
  return VMCommSendMsgToQueue(key, &frame);
}
