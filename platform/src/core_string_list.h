// The core library's string-list push. The platform's storage library fills
// the callers' lists with it; every program that links this library links
// the core library as well, so the name is resolved when it is loaded.
#pragma once

#include "zarnstoragecore.h"

extern "C" int YLIBCSzListPush(YLIBSZLIST **ppList, const char *szText);
