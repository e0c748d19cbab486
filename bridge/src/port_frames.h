// Frames from the host as they cross the port: the bytes that arrive are
// gathered into one 4096-byte frame, and a whole frame goes to the queue its
// direction names. No logging here: what a failure means is the loop's call.
#pragma once

#include <cstddef>

#include "vmcomm.h"

// A frame from the host, possibly still arriving.
struct InboundFrame {
  VMCommMessage frame;
  size_t have;
};

enum class Io { kDone, kAgain, kEnd, kError };

void InboundReset(InboundFrame *in);

// Reads what the port has now, up to the end of the frame in `in`.
Io InboundRead(int port, InboundFrame *in);

// Puts a whole frame on the host request or host response queue; the
// queue call's result.
int InboundRoute(const VMCommMessage &frame);
