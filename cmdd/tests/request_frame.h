// A host request as the dispatcher receives it, for the in-process tests.
#pragma once

#include <cstring>
#include <string>

#include "tessard.h"

namespace cmdtest {

inline CommandFrame Request(uint32_t command, const std::string& data = "x",
                            uint32_t version = 1) {
  CommandFrame f;
  memset(&f, 0, sizeof f);
  f.frame.mtype = 77;
  f.frame.isRequest = 1;
  f.frame.needResponse = 1;
  f.frame.command = command;
  f.frame.cmdVersion = version;
  memcpy(f.frame.dataBuf, data.data(), data.size());
  f.frame.dataInLen = static_cast<uint32_t>(data.size());
  return f;
}

}  // namespace cmdtest
