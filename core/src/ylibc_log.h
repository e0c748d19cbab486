// The core library's modules log like every other module of ours.
#pragma once

#include "zem_log.h"

#define YLIBC_LOG ZEM_LOG
