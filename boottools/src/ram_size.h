// The guest's memory as the service profiles count it.
#pragma once

#include <cstdint>

// Memory of `bytes` in MiB, rounded up to one whole unit more than the
// whole units present: 64 MiB units up to 1 GiB, 1 GiB units above.
uint32_t RamSizeMiB(uint64_t bytes);
