// The System Migration copy of the package's plain files on the system
// partition, with the package's checksum lines for them.

#include "updater_migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "updater.h"
#include "ylibc_popen.h"
#include "ylibc_proc.h"
#include "ylibc_system.h"
#include "zarn_disk.h"
#include "zem_log.h"

namespace {

constexpr int kMaxFiles = 32;
constexpr YLIBC_FORK_FLAGS kCopyFlags = 0xAB;
const char kRootMount[] = "/tmpRoot";
const char kPackageList[] = "checksum.zarn";

using FileList = char[kMaxFiles][ZARN_PATCH_FILE_ROW];

// The exit code byte of a shell command; -1 when no shell was started.
int RunShell(const char *command) {
  int status = system(command);
  return status == -1 ? -1 : WEXITSTATUS(status);
}

// False only when the partition cannot be measured. A shortage is only
// reported: the copies themselves fail when the space runs out.
bool CheckSpace(const FileList &files, int count) {
  struct statfs fs;
  if (statfs(kRootMount, &fs) != 0) {
    ZEM_LOG(LOG_ERR, "failed to statfs %s", kRootMount);
    ZEM_LOG(LOG_ERR, "not enough space for backup zarn image.");
    return false;
  }
  int64_t freeBytes = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (stat(files[i], &st) != 0) {
      ZEM_LOG(LOG_ERR, "can't stat file %s", files[i]);
      return true;
    }
    freeBytes -= static_cast<int64_t>(st.st_blocks) * 512;
  }
  if (freeBytes < 0) ZEM_LOG(LOG_ERR, "not enough space.");
  return true;
}

bool MakeTarget(const char *target) {
  char command[1024];
  // A cut command would clear or make another folder.
  if (snprintf(command, sizeof(command), "/bin/rm -rf %s", target) >=
      static_cast<int>(sizeof(command))) {
    ZEM_LOG(LOG_ERR, "fail to make zarn boot folder (%s).", target);
    return false;
  }
  int status = RunShell(command);
  if (status != 0) {
    ZEM_LOG(LOG_ERR, "fail to clear zarn boot folder (%s). WEXITSTATUS()=%d", target, status);
  }
  if (snprintf(command, sizeof(command), "/bin/mkdir -p %s", target) >=
      static_cast<int>(sizeof(command))) {
    ZEM_LOG(LOG_ERR, "fail to make zarn boot folder (%s).", target);
    return false;
  }
  status = RunShell(command);
  if (status != 0) {
    ZEM_LOG(LOG_ERR, "fail to create zarn boot folder (%s). WEXITSTATUS()=%d", target, status);
    ZEM_LOG(LOG_ERR, "fail to make zarn boot folder (%s).", target);
    return false;
  }
  return true;
}

// Appends every line of the package's list that names the file, whatever
// its case, to fdOut. The name comes from the package, so it goes to the
// search as one argument, never through a shell.
bool CollectChecksum(const char *name, int fdOut) {
  bool written = true;
  FILE *fp = YLIBCPopen("/bin/grep", "r", "-i", "-e", name, kPackageList, nullptr);
  if (fp != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
      if (YLIBCProcWrite(fdOut, buf, n) != static_cast<ssize_t>(n)) written = false;
    }
  }
  int raw = fp != nullptr ? YLIBCPclose(fp) : -1;
  if (raw != 0 || !written) {
    ZEM_LOG(LOG_ERR, "failed to get checksum, file(%s), Error[%d]", name,
            raw == -1 ? -1 : WEXITSTATUS(raw));
    return false;
  }
  return true;
}

bool CopyFiles(const FileList &files, int count, const char *target, const char *recover) {
  int fd = -1;
  // Made afresh, in the world-writable folder, only for files to list: an
  // empty list leaves nothing to copy and so fails at the end.
  if (count > 0) {
    fd = open(recover, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) ZEM_LOG(LOG_ERR, "failed to get checksum, file(%s), Error[%d]", files[0], -1);
  }
  bool ok = count == 0 || fd >= 0;
  for (int i = 0; ok && i < count; ++i) {
    if (YLIBCExecl("/bin/cp", kCopyFlags, "-f", files[i], target, nullptr) != 0) {
      ZEM_LOG(LOG_ERR, "fail to backup image files. file(%s), to path(%s)", files[i], target);
      ok = false;
    } else {
      ok = CollectChecksum(files[i], fd);
    }
  }
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) return false;
  char list[1024];
  if (snprintf(list, sizeof(list), "%s/%s", target, kPackageList) >=
      static_cast<int>(sizeof(list))) {
    ZEM_LOG(LOG_ERR, "failed to update recover patch checksum");
    return false;
  }
  if (YLIBCExecl("/bin/cp", kCopyFlags, "-af", recover, list, nullptr) != 0) {
    ZEM_LOG(LOG_ERR, "failed to update recover patch checksum");
    return false;
  }
  return true;
}

bool Backup(const char *target) {
  FileList files = {};
  int count = 0;
  if (ZARNSystemPatchFileGet(".", files, sizeof(files), &count) < 0) {
    ZEM_LOG(LOG_ERR, "fail to get system patch file names");
    return false;
  }
  char device[32] = {};
  if (ZARNDiskSysDevicePathGet(device, sizeof(device)) != 0 ||
      UPDTMountRootPartition(device) != 0) {
    ZEM_LOG(LOG_ERR, "fail to mount root partition at %s", kRootMount);
    return false;
  }
  if (!CheckSpace(files, count) || !MakeTarget(target)) return false;
  char recover[1024];
  snprintf(recover, sizeof(recover), "/tmp/%s.recover", kPackageList);
  unlink(recover);
  if (!CopyFiles(files, count, target, recover)) {
    ZEM_LOG(LOG_ERR, "fail to back up image to %s", target);
    return false;
  }
  ZEM_LOG(LOG_ERR, "successfully backup image for System Migration in path (%s).", target);
  return true;
}

}  // namespace

extern "C" int UPDTBackupSystemMigration(void) {
  char target[1024];
  snprintf(target, sizeof(target), "%s%s", kRootMount, "/.zarn/patch");
  bool ok = Backup(target);
  UPDTUmount(kRootMount);
  return ok ? 0 : -1;
}
