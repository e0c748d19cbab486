// Where the process that waits for a popen program leaves its wait status.
#pragma once

#include <atomic>

// A slot in memory that the caller shares with its children: the waiting
// process stores the status there before it exits, and the caller reads it
// once that process has ended, whoever reaped it and whatever the caller's
// SIGCHLD action. A slot reads kPopenNoStatus until a status is stored.
using PopenStatusSlot = std::atomic<int>;
constexpr int kPopenNoStatus = -1;

// A free slot, set to kPopenNoStatus; nullptr when no memory can be had.
PopenStatusSlot *PopenStatusTake();
// Gives the slot back; only once the process that may store into it is gone.
void PopenStatusGive(PopenStatusSlot *slot);
