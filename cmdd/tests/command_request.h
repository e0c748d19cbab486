// A host request frame for tests that run commands through the dispatcher.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "tessard.h"

inline CommandFrame CommandRequest(uint32_t command, const std::string& data,
                                   uint32_t version = 1) {
  CommandFrame f;
  memset(&f, 0, sizeof f);
  f.frame.mtype = 99;
  f.frame.isRequest = 1;
  f.frame.needResponse = 1;
  f.frame.command = command;
  f.frame.cmdVersion = version;
  memcpy(f.frame.dataBuf, data.data(), data.size());
  f.frame.dataInLen = static_cast<uint32_t>(data.size());
  return f;
}
