// The popen list's spin lock, inside the library only.
#pragma once

extern "C" {
void YLIBCPopenListLock(void);
void YLIBCPopenListUnlock(void);
}
