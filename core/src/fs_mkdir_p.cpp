// Making a folder with all its missing parents, optionally owned and with an
// exact mode. Existing folders are left as they are.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ylibc_error.h"
#include "ylibc_log.h"
#include "ylibc_volume.h"

namespace {

struct MkdirOptions {
  bool replace;
  bool chownNew;
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

bool IsFolder(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one folder that is missing; another process making it meanwhile is fine.
bool MakeFolder(const char *path, const MkdirOptions &options) {
  if (mkdir(path, options.mode) == 0) {
    if (options.chownNew && chown(path, options.uid, options.gid) != 0) {
      // The folder is there; an owner that cannot be set does not undo it.
    }
    return true;
  }
  if (errno == EEXIST && IsFolder(path)) return true;
  YLIBC_ERR_SET(YLIBC_ERR_MKDIR);
  return false;
}

// One prefix of the walk: a folder afterwards, or false with errno and the record set.
bool EnsureFolder(const char *path, bool last, const MkdirOptions &options) {
  struct stat st;
  if (stat(path, &st) != 0) return MakeFolder(path, options);
  if (S_ISDIR(st.st_mode)) return true;
  if (options.replace) {
    unlink(path);
    return MakeFolder(path, options);
  }
  errno = last ? EEXIST : ENOTDIR;
  YLIBC_ERR_SET(last ? YLIBC_ERR_EXISTS : YLIBC_ERR_NOT_FOLDER);
  return false;
}

// Walks the copy component by component; returns the offset at which the
// walk stopped (the end of the last or of the failed component).
size_t Walk(char *copy, const MkdirOptions &options, bool *ok) {
  size_t start = copy[0] == '/' ? 1 : 0;
  for (;;) {
    size_t end = start;
    while (copy[end] != '\0' && copy[end] != '/') ++end;
    bool last = copy[end] == '\0' || copy[end + 1] == '\0';
    char separator = copy[end];
    copy[end] = '\0';
    *ok = EnsureFolder(copy, last, options);
    copy[end] = separator;
    if (!*ok || last) return end;
    start = end + 1;
  }
}

}  // namespace

extern "C" ZARNCORE_API int ZARNFSMkdirP(const char *szPath, char **pszEnd, int replace, int uid,
                                         int gid, int mode) {
  if (szPath == nullptr || *szPath == '\0') {
    YLIBC_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n",
              szPath == nullptr ? "((void *)0) != szPath" : "0 != *szPath", 0);
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char *copy = strdup(szPath);
  if (copy == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  MkdirOptions options = {replace != 0, uid != -1 || gid != -1,
                          uid == -1 ? geteuid() : static_cast<uid_t>(uid),
                          gid == -1 ? getegid() : static_cast<gid_t>(gid),
                          mode == -1 ? static_cast<mode_t>(0777) : static_cast<mode_t>(mode)};
  // An explicit mode is meant exactly, so the umask must not filter it.
  mode_t oldMask = 0;
  if (mode != -1) oldMask = umask(0);
  bool ok = false;
  size_t end = Walk(copy, options, &ok);
  free(copy);
  if (mode != -1) umask(oldMask);
  // The end pointer points into the caller's text, as the interface has it.
  if (pszEnd != nullptr) *pszEnd = const_cast<char *>(szPath) + end;
  return ok ? 0 : -1;
}
