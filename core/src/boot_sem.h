// Taking the boot lock's semaphore. Internal to the core library.
#pragma once

// Waits for the semaphore and takes it: 1 held, 0 failed (logged).
int BootSemWait();
// Whether this process holds the semaphore.
bool BootSemHeld();
