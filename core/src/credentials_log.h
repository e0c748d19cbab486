// Log lines of the credential functions: every one goes to the security log.
#pragma once

#include <cstring>

#include "ylibc_log.h"

#define CRED_LOG(fmt, ...) YLIBC_LOG(LOG_AUTH | LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)

// The text of an error number, made thread-safely into a buffer of its own.
class CredErrorText {
 public:
  const char *Of(int err) { return strerror_r(err, buf_, sizeof buf_); }

 private:
  char buf_[8192] = {};
};
