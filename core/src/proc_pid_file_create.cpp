// Writing the caller's pid file. It is replaced whole through a temporary
// file and rename, so a reader never sees a half-written number and a link
// planted at the path is replaced rather than followed.

#include <unistd.h>

#include "file_replace.h"
#include "no_throw.h"
#include "ylibc_error.h"
#include "ylibc_pid_file.h"

extern "C" ZARNCORE_API int YLIBCProcPidFileCreate(const char *path) {
  if (path == nullptr || *path == '\0') {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return zarncore::NoThrow(-1, [&] {
    zarncore::ReplacementFile out;
    if (!out.Create(path)) return -1;
    if (fprintf(out.Stream(), "%d\n", static_cast<int>(getpid())) < 0) {
      YLIBC_ERR_SET(YLIBC_ERR_WRITE);
      return -1;
    }
    return out.Commit(nullptr, 0644) ? 0 : -1;
  });
}
