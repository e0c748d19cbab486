// One question to the host over the channel, its answer taken as text.
#pragma once

#include <cstdint>
#include <string>

struct HostReply {
  int result = -1;        // VMCommGuestCommand's result
  int status = -1;        // its status: a VMCOMM_ERR_* code, the host's errCode after an answer
  bool received = false;  // a reply buffer came back
  uint32_t length = 0;    // the reply length the host stated
  std::string text;       // the reply read as text: up to its first NUL, never past `length`
};

// Sends `command` (version 1, no request data) and waits up to timeoutUs.
HostReply AskHost(int command, uint32_t timeoutUs);
