// Listing the folders and regular files of a folder into a string list.
// Entries are classified with fstatat on the open folder (links followed),
// so no path is built and cut, and a name is judged in the folder that was
// opened even if the path is renamed meanwhile.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

bool IsDotOrDotDot(const char *name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

bool Wanted(int folderFd, const char *name, const char *pattern, int flags) {
  struct stat st;
  if (IsDotOrDotDot(name) || fstatat(folderFd, name, &st, 0) != 0) return false;
  bool kind = ((flags & YLIBC_ENUM_FOLDERS) && S_ISDIR(st.st_mode)) ||
              ((flags & YLIBC_ENUM_FILES) && S_ISREG(st.st_mode));
  return kind && (pattern == nullptr || YLIBCFileLineMatch(name, pattern, flags) == 1);
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCFileEnumDir(const char *folder, const char *pattern,
                                             YLIBSZLIST **pList, int flags) {
  if (pList == nullptr || *pList == nullptr || flags < 0 || folder == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  DIR *dir = opendir(folder);
  if (dir == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    return -1;
  }
  if ((flags & (YLIBC_ENUM_FOLDERS | YLIBC_ENUM_FILES)) == 0) {
    flags |= YLIBC_ENUM_FOLDERS | YLIBC_ENUM_FILES;
  }
  int result = 0;
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (entry == nullptr) {
      // A listing cut short by a read error must not pass for a whole one.
      if (errno != 0) {
        YLIBC_ERR_SET(YLIBC_ERR_READ);
        result = -1;
      }
      break;
    }
    if (!Wanted(dirfd(dir), entry->d_name, pattern, flags)) continue;
    if (YLIBCSzListPush(pList, entry->d_name) < 0) {
      YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
      result = -1;
      break;
    }
  }
  closedir(dir);
  return result < 0 ? -1 : (*pList)->nItem;
}
