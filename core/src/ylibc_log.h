// The core library's modules log like every other module of ours.
#pragma once

#include "zem_log.h"

#define YLIBC_LOG ZEM_LOG

// The older form "module(line): message", kept by the modules whose lines
// the support tools read in that shape.
#define YLIBC_LOG_PAREN(priority, fmt, ...) \
  ZEM_LOG_AS(priority, "%.*s(%d): ", fmt __VA_OPT__(, ) __VA_ARGS__)
