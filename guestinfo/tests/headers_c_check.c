/* The public headers are C-compatible: this file only has to compile as C. */
#include "guestident.h"
#include "hostquery.h"

int GuestinfoHeadersCompileAsC(void) { return HOSTQUERY_CPUINFO_SIZE; }
