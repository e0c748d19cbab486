// Listing the files of an update package folder that the updater handles one
// by one: every regular file except the package's fixed members.

#include <dirent.h>

#include <cstring>

#include "ylibc_log.h"
#include "ylibc_system.h"

namespace {

const char *const kFixedMembers[] = {"hda1.tgz",      "indexdb.txz",  "zarnhdpack_img.txz",
                                     "checksum.zarn", "Zarnwick.sig", "RedBoot.msys"};

bool IsFixedMember(const char *name) {
  for (const char *member : kFixedMembers) {
    if (strcmp(name, member) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" ZARNCORE_API int ZARNSystemPatchFileGet(const char *szFolder,
                                                   char rgszPathInfo[][ZARN_PATCH_FILE_ROW],
                                                   int cbPathInfo, int *pCount) {
  // A negative capacity is no bad argument but too little room: it is
  // refused below, as soon as there is a name to store, like any capacity
  // that holds no row.
  if (szFolder == nullptr || rgszPathInfo == nullptr || pCount == nullptr || cbPathInfo == 0) {
    YLIBC_LOG(LOG_ERR, "parameter cannot be NULL");
    return -1;
  }
  DIR *dir = opendir(szFolder);
  if (dir == nullptr) {
    YLIBC_LOG(LOG_ERR, "failed to open %s directory", szFolder);
    return -5;
  }
  int result = 0;
  *pCount = 0;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_type != DT_REG || IsFixedMember(entry->d_name)) continue;
    // A row must fit whole in the caller's bytes, and a name must fit whole
    // in its row: a cut name would send the updater to another file.
    if (cbPathInfo / ZARN_PATCH_FILE_ROW <= *pCount ||
        strlen(entry->d_name) >= ZARN_PATCH_FILE_ROW) {
      YLIBC_LOG(LOG_ERR, "not enough space for rgszPathInfo[][]");
      result = -7;
      break;
    }
    strcpy(rgszPathInfo[*pCount], entry->d_name);
    ++*pCount;
  }
  closedir(dir);
  return result;
}
