// What a guest needs to run an update of the cut bed's package: the tools
// the updater starts and the system's version files of the sandbox.
#pragma once

#include "vm/guest.h"

namespace vmcut {

void AddUpdateTools(vm::Guest &guest);

}  // namespace vmcut
