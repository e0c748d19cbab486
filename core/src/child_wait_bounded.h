// Waiting for a child for at most a given time. Internal to the core library.
#pragma once

#include <sys/types.h>

#include <chrono>

using BoundedClock = std::chrono::steady_clock;

// Waits for pid until deadline. True with its raw status in *status (0 when
// someone else reaped it); false when it was still running, after it and
// its process group have been killed and it has been reaped.
bool ChildWaitBounded(pid_t pid, int *status, BoundedClock::time_point deadline);

// Kills pid and its process group, and reaps pid.
void ChildKill(pid_t pid);

// What is left of the time until deadline, in whole milliseconds (0 when
// it has passed).
int MsUntil(BoundedClock::time_point deadline);
