// Writing a handler's text answer into the frame's data area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vmcomm.h"

namespace cmdd {

constexpr size_t kReplyRoom = VMCOMM_MAX_DATA_SIZE;  // the frame's data area

// Clears the data area, formats the answer into it (cut to fit, always
// terminated) and stores its length with the NUL counted.
void ReplyText(uint8_t *dataOut, int32_t *dataOutLen, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The text with '"', '\' and control bytes escaped for a JSON string.
std::string JsonEscape(const char *text);

}  // namespace cmdd
