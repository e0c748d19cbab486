// What the fuzz targets share. They run inside the sandbox, where the
// channel's fixed paths, its queues and the system log are their own.
// Every target refuses to start outside it (zem_sandbox_only). Before the
// first input each silences the system log (lines are still formatted, so a
// bad format argument still shows), and lays the channel's files and empty
// queues as the daemons leave them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vmcomm.h"

namespace fuzz {

// Takes every frame off a queue, in order.
std::vector<VMCommMessage> Drain(int key);

// Writes a whole file, or aborts: a harness that cannot lay its input has
// nothing to test.
void Lay(const char *path, const uint8_t *data, size_t size);

// A file's whole contents ("" when it cannot be read).
std::string Contents(const char *path);

}  // namespace fuzz
