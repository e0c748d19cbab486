// The IP answer within a given room, for the combined report.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cmdd {

// As GuestGetIp, but the answer never needs more than room bytes (NUL
// included): the list form keeps only the whole elements that fit.
int GuestGetIpWithin(int32_t *error, const uint8_t *szDataIn, uint8_t *dataOut,
                     int32_t *dataOutLen, size_t room);

}  // namespace cmdd
