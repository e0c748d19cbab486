// The command daemon's loop and dispatcher.
#pragma once

#include <cstdint>

#include "vmcomm.h"

// A received frame with spare zero bytes behind it: whatever the host put in
// the data area, the request text handed to a handler is always terminated.
struct CommandFrame {
  VMCommMessage frame;
  uint8_t spare[8];
};

// Runs the handler that the frame's command selects and answers the frame in
// place (errCode, isSuccess, dataOutLen, dataBuf). No fork: the caller owns
// the process it runs in.
void TessardDispatch(CommandFrame *request);

// Sends the answer when the host asked for one.
void TessardReply(VMCommMessage *frame);

// The daemon: start-up, then the loop, which never ends.
int TessardMain();
