// Staging the package's payloads on the volume: the system archive,
// unpacked when the volume has room for everything unpacked or moved as it
// is, with a checksum line for it; then the packages, the index database
// and the image pack, each moved under its staged name.
//
// The package folder must survive a failed update whole, so that the update
// can be run again: what staging moves out of it is recorded on the volume
// before the move and moved back when the update fails or was cut, never
// removed. The archive is checked against
// the package's checksum list first, so that a package that lost it (or
// holds another one) is refused instead of installing half an update.

#include "updater_stage.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "updater.h"
#include "updater_checksum.h"
#include "updater_dir_files.h"
#include "updater_err_log.h"
#include "updater_folder.h"
#include "updater_io.h"
#include "updater_migration.h"
#include "updater_moves.h"
#include "updater_path.h"
#include "updater_settings.h"
#include "updater_status.h"
#include "ylibc_checksum.h"
#include "ylibc_file.h"
#include "ylibc_popen.h"
#include "ylibc_proc.h"
#include "zem_log.h"

namespace {

constexpr int64_t kHeadroomKiB = 10240;
constexpr int kUnpackedShare = 70;  // of stage C, once the archive is staged

using Path = updater_path::Path<4096>;

const char *PackageDir() { return gUpdtSettings.szPackageDir; }
const char *Volume() { return gUpdtSettings.szVolume; }

// A file of the package as the run entered its folder, for the readers that
// take a path: the folder's path is shown in the log, never walked again.
struct InPackage {
  char text[4096] = {};
  bool cut = false;
  explicit InPackage(const char *name) : cut(UPDTPackagePath(name, 0, text, sizeof text) != 0) {}
  bool Exists() const { return !cut && access(text, F_OK) == 0; }
};

using updater_folder::Folder;

// Unpacking needs room for all four payloads unpacked, and some to spare.
bool RoomToUnpack() {
  const UPDT_PATCH_INFO &p = gUpdtState.patch;
  int64_t sum = 0;
  bool overflow = __builtin_add_overflow(p.extractsize, p.packageextractsize, &sum) ||
                  __builtin_add_overflow(sum, p.indexdbextractsize, &sum) ||
                  __builtin_add_overflow(sum, p.zarnhdpackimgextractsize, &sum);
  if (overflow || sum <= 0) {
    ZEM_LOG(LOG_ERR, "Bad parameters %lld", static_cast<long long>(overflow ? -1 : sum));
    return false;
  }
  struct statfs fs;
  if (statfs(Volume(), &fs) != 0) {
    ZEM_LOG(LOG_ERR, "Failed to statfs %s [%m]", Volume());
    return false;
  }
  uint64_t freeKiB = (static_cast<uint64_t>(fs.f_bsize) * fs.f_bavail) >> 10;
  uint64_t needKiB = static_cast<uint64_t>(sum) + kHeadroomKiB;
  if (freeKiB > needKiB - 1) return true;
  ZEM_LOG(LOG_ERR, "Require %llu KB > free space %llu KB", static_cast<unsigned long long>(needKiB),
          static_cast<unsigned long long>(freeKiB));
  return false;
}

// The share of stage C reached after bytes of the unpacked archive. An
// archive whose size the package does not give stays at 0 rather than
// reading as a failure to the caller.
int UnpackProgress(int64_t bytes) {
  int64_t extractKiB = gUpdtState.patch.extractsize;
  if (extractKiB <= 0) return 0;
  int64_t percent = (bytes / 1024) * 100 / extractKiB;
  return static_cast<int>(percent * kUnpackedShare / 100);
}

// The one file this run makes at a staged name itself, the archive it
// unpacks: a failed staging removes it. Whatever else stands at a staged
// name, this run did not make.
struct MadeHere {
  bool made = false;
  dev_t dev = 0;
  ino_t ino = 0;
  void Remember(int fd) {
    struct stat st {};
    made = fstat(fd, &st) == 0;
    dev = st.st_dev;
    ino = st.st_ino;
  }
  bool Is(const struct stat &st) const { return made && st.st_dev == dev && st.st_ino == ino; }
};
MadeHere gUnpacked;

// The child: xz reads the archive root opened in the package and writes the
// target root made; no name reaches it, and no shell runs.
[[noreturn]] void RunUnpack(int source, int target) {
  if (dup2(source, STDIN_FILENO) == STDIN_FILENO && dup2(target, STDOUT_FILENO) == STDOUT_FILENO) {
    execl("/usr/bin/xz", "xz", "-cd", static_cast<char *>(nullptr));
  }
  _exit(1);
}

// Reports the unpacked size once a second until the child has ended.
bool WaitForUnpack(pid_t pid, int target, const char *path) {
  int64_t bytes = 0;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    struct stat st;
    if (fstat(target, &st) == 0) {
      bytes = st.st_size;
    } else {
      ZEM_LOG(LOG_ERR, "failed to stat %s, err=%m", path);
    }
    UPDTSetProgress('C', UnpackProgress(bytes));
    sleep(1);
  }
}

// The target is made afresh, root's own, in the volume that was opened:
// whatever a local user put at its name is moved aside, never written
// through, so the staged archive is nobody's to change after its checksum.
bool RunUnpackInto(const Path &archive, const Folder &volume, const Path &staged) {
  InPackage in("hda1.tgz");
  updater_io::Fd source(in.cut ? -1 : open(in.text, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.fd < 0) {
    ZEM_LOG(LOG_ERR, "cannot read %s [%m]", archive.text);
    return false;
  }
  int target = UPDTDirFileCreate(volume.fd, volume.path, "ZarnUpgrade.tar", O_WRONLY, 0644);
  if (target < 0) {
    ZEM_LOG(LOG_ERR, "cannot create %s [%m]", staged.text);
    return false;
  }
  gUnpacked.Remember(target);
  int pid = YLIBCProcFork();
  bool ok = pid >= 0;
  if (!ok) UPDT_LOG_WITH_ERROR("YLIBCProcFork fail");
  if (pid == 0) RunUnpack(source.fd, target);
  ok = ok && WaitForUnpack(pid, target, staged.text);
  // Flushed through the descriptor root made it with: what stands at the
  // name by now may be anything.
  if (ok && fsync(target) != 0) {
    ZEM_LOG(LOG_ERR, "failed to flush %s [%m]", staged.text);
    ok = false;
  }
  close(target);
  return ok;
}

bool Unpack(const Path &archive, const Folder &volume, Path *staged) {
  ZEM_LOG(LOG_ERR, "Decompress hda1.tgz to ZarnUpgrade.tar");
  *staged = Path(Volume(), "ZarnUpgrade.tar");
  if (staged->cut) return false;
  if (RunUnpackInto(archive, volume, *staged)) return true;
  ZEM_LOG(LOG_ERR, "UPDTExecute(/usr/bin/xz -cd %s > %s) fail.", archive.text, staged->text);
  return false;
}

// Moves a payload out of the package folder, recorded on the volume first
// (updater_moves.h), so that a failed or cut run can move it back.
bool MoveOut(const char *name, const char *stagedName) {
  return UPDTMoveOut(PackageDir(), name, stagedName) == 0;
}

bool Move(Path *staged) {
  ZEM_LOG(LOG_ERR, "Move hda1.tgz to %s", "ZarnUpgrade.tar.gz");
  *staged = Path(Volume(), "ZarnUpgrade.tar.gz");
  if (!MoveOut("hda1.tgz", "ZarnUpgrade.tar.gz")) {
    ZEM_LOG(LOG_ERR, "UPDTExecute(/bin/mv -f %s/hda1.tgz %s) fail.", PackageDir(), staged->text);
    return false;
  }
  return true;
}

constexpr char kList[] = "checksum.zarn";
constexpr char kListTemp[] = ".checksum.zarn.tmp";

// Replaces the volume's "checksum.zarn" with text through a temporary file
// beside it, made afresh: the list is either the new one line or not there.
bool WriteList(const Folder &volume, const std::string &text) {
  Path list(volume.path, kList);
  int fd = list.cut ? -1 : UPDTDirFileCreate(volume.fd, volume.path, kListTemp, O_WRONLY, 0644);
  if (fd < 0) {
    ZEM_LOG(LOG_ERR, "Failed to open file %s", list.text);
    return false;
  }
  bool ok = YLIBCProcWrite(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!ok) ZEM_LOG(LOG_ERR, "writing unequal bytes to file");
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok && UPDTDirFreeForFile(volume.fd, volume.path, kList) == 0 &&
       renameat(volume.fd, kListTemp, volume.fd, kList) == 0;
  if (!ok) unlinkat(volume.fd, kListTemp, 0);
  return ok;
}

// Runs in the volume, entered through its descriptor: the names are taken
// there.
bool WriteChecksumIn(const Folder &volume, const char *base, const char *staged) {
  if (YLIBCFileExist(base) == 0) {
    ZEM_LOG(LOG_ERR, "%s not exists!", staged);
    return false;
  }
  char head[256];
  if (UPDTChecksumToolLine(base, head, sizeof head) != 0) return false;
  int64_t position = -1, sum = 0, size = 0;
  if (ZARNChecksumSampleGet(base, &position, &sum, &size) != 0) {
    ZEM_LOG(LOG_ERR, "Failed to calculate checksum of %s", staged);
    return false;
  }
  char line[256];
  int n = snprintf(line, sizeof(line), "%s %ld %ld\n", head,
                   static_cast<long>(size + position), static_cast<long>(sum));
  if (n < 0 || static_cast<size_t>(n) >= sizeof(line)) return false;
  return WriteList(volume, line);
}

// The checksum tool names the file as given, so it runs in the volume on
// the bare name, as the list wants it. Both folders are entered through
// their descriptors, so neither path is taken again.
bool WriteChecksum(const Folder &volume, const char *staged) {
  char *cwd = getcwd(nullptr, 0);
  int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cwd == nullptr || back < 0) {
    ZEM_LOG(LOG_ERR, "Failed to getcwd [%m]");
    free(cwd);
    if (back >= 0) close(back);
    return false;
  }
  char baseCopy[256];
  size_t cbPath = strlen(staged);
  bool ok = cbPath < sizeof(baseCopy);
  if (!ok) {
    ZEM_LOG(LOG_ERR, "Failed to strdup [%m]");
  } else {
    memcpy(baseCopy, staged, cbPath + 1);
    const char *base = basename(baseCopy);
    if (fchdir(volume.fd) != 0) {
      ZEM_LOG(LOG_ERR, "Failed to chdir [%m]");
      ok = false;
    } else {
      ok = WriteChecksumIn(volume, base, staged);
      if (fchdir(back) != 0) {
        ZEM_LOG(LOG_ERR, "Failed to chdir back to %s [%m]", cwd);
        ok = false;
      } else if (ok) {
        ZEM_LOG(LOG_ERR, "checksum of %s is written", staged);
      }
    }
  }
  free(cwd);
  close(back);
  if (!ok) ZEM_LOG(LOG_ERR, "Failed to write checksum of %s under %s", staged, Volume());
  return ok;
}

// The next boot installs what is staged, so it must be on the disk when the
// update reports that it is done. name is "" for the volume itself. The
// owner of a payload that a rename staged may put anything at its name,
// a FIFO included: the open never waits, and only a regular file counts.
bool Flush(const Folder &volume, const char *name, const char *path) {
  int fd = name[0] == '\0'
               ? dup(volume.fd)
               : openat(volume.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  bool ok = fd >= 0 && fstat(fd, &st) == 0;
  if (ok && name[0] != '\0' && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    ok = false;
  }
  ok = ok && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!ok) ZEM_LOG(LOG_ERR, "failed to flush %s [%m]", path);
  return ok;
}

bool StageArchive(const Path &archive, const Folder &volume) {
  Path staged(Volume(), "");
  bool unpack = gUpdtSettings.isDecompress != 0 || RoomToUnpack();
  // The unpacked archive is flushed as it is made; a moved one by its name.
  bool ok = unpack ? Unpack(archive, volume, &staged)
                   : Move(&staged) && Flush(volume, "ZarnUpgrade.tar.gz", staged.text);
  return ok && WriteChecksum(volume, staged.text);
}

struct Payload {
  const char *source;
  const char *staged;
  const char *failure;
};

const Payload kPayloads[] = {
    {"packages", "ZarnUpgradePackages", "mv packages to %s/ZarnUpgradePackages fail."},
    {"indexdb.txz", "ZarnUpgradeIndexdb.txz", "mv indexdb.txz to %s/ZarnUpgradeIndexdb.txz fail."},
    {"zarnhdpack_img.txz", "ZarnUpgradeZarnhdpackImg.txz",
     "mv zarnhdpack_img.txz to %s/ZarnUpgradeZarnhdpackImg.txz fail."},
};

// The other payloads are a convenience for the next boot: one that does
// not move is logged, and the update goes on.
void MovePayloads() {
  for (const Payload &p : kPayloads) {
    if (!InPackage(p.source).Exists()) continue;
    if (!MoveOut(p.source, p.staged)) {
      char line[1024];
      snprintf(line, sizeof(line), p.failure, Volume());
      ZEM_LOG(LOG_ERR, "%s", line);
    }
  }
}

const char *const kStaged[] = {
    "ZarnUpgrade.tar",        "ZarnUpgrade.tar.gz",           "ZarnUpgradePackages",
    "ZarnUpgradeIndexdb.txz", "ZarnUpgradeZarnhdpackImg.txz",
};

// The staged archive is the package's only copy when the package's list
// names an archive the package folder lacks; line gets that list's line.
bool OnlyCopyOfArchive(const char *name, char (&line)[512]) {
  InPackage list("checksum.zarn"), source("hda1.tgz");
  return strcmp(name, "ZarnUpgrade.tar.gz") == 0 && !list.cut && !source.cut &&
         !source.Exists() && UPDTChecksumLineGet(list.text, "hda1.tgz", line, sizeof line) == 1;
}

// What this run's staging set aside from a name it was about to write: a
// failed run puts it back, so that the volume holds again what the boot
// partition it restores goes with.
struct SetAside {
  std::string staged;
  std::string kept;
};
std::vector<SetAside> gSetAside;

// Such an archive that no record names leaves its staged name, or the next
// boot installs it: back into the package when it is the one the list's
// line names, else beside it under a name no boot step installs.
bool GiveBackArchive(const Path &staged, const char *line) {
  if (UPDTChecksumEntryVerify(line, staged.text) == 0 &&
      UPDTMovesGiveBack("ZarnUpgrade.tar.gz", PackageDir(), "hda1.tgz") == 0) {
    return true;
  }
  return UPDTMovesSetAside("ZarnUpgrade.tar.gz", "it may be the package's only copy", nullptr,
                           0) == 0;
}

// What a run does with what stands at a staged name that it did not make:
// staging frees the name, a failed run leaves it where it was.
enum class Foreign { kSetAside, kLeave };

// Takes what this run made off a staged name; true when nothing stands
// there any more. Only what this run made there itself is removed.
// Anything else may be a finished run's payload, staged by a rename and so
// its package's only copy: it is never walked or deleted; staging sets it
// aside whole, and the log says where.
bool RemoveStaged(const Folder &volume, const char *name, Foreign foreign) {
  Path path(Volume(), name);
  struct stat st;
  if (path.cut || volume.fd < 0) return false;
  if (fstatat(volume.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (gUnpacked.Is(st)) {
    if (UPDTDirMoveAside(volume.fd, volume.path, name) == 0) return true;
    ZEM_LOG(LOG_ERR, "unlink %s fail [%m]", path.text);
    return false;
  }
  char line[512];
  const bool held = UPDTMovesHolds(path.text) == 1;
  const bool onlyCopy = !held && OnlyCopyOfArchive(name, line);
  if (onlyCopy && GiveBackArchive(path, line)) return true;
  if (held || onlyCopy) {
    ZEM_LOG(LOG_ERR, "keep %s: it may be the package's only copy", path.text);
    return false;
  }
  if (foreign == Foreign::kLeave) return false;
  char kept[64];
  if (UPDTMovesSetAside(name, "this run did not stage it", kept, sizeof kept) != 0) return false;
  gSetAside.push_back({name, kept});
  return true;
}

// Puts what this run's staging set aside back on its name, where nothing of
// this run's stands any more; what cannot go back stays where it is.
void PutBack(const Folder &volume) {
  for (const SetAside &a : gSetAside) {
    Path from(Volume(), a.kept.c_str()), to(Volume(), a.staged.c_str());
    if (volume.fd >= 0 &&
        renameat2(volume.fd, a.kept.c_str(), volume.fd, a.staged.c_str(), RENAME_NOREPLACE) == 0) {
      ZEM_LOG(LOG_ERR, "put %s back as %s", from.text, to.text);
    } else {
      ZEM_LOG(LOG_ERR, "cannot put %s back as %s [%m]", from.text, to.text);
    }
  }
  if (!gSetAside.empty() && volume.fd >= 0) UPDTDirSync(volume.fd, volume.path);
  gSetAside.clear();
}

// Staged files of an earlier run would mix two versions on the next boot:
// the names that this run is about to write start free. The archive is
// staged under one of two names, so both are freed when the package has
// one. False when a name stays taken: nothing is staged over it.
bool ClearStale(const Folder &volume, bool hasArchive) {
  bool free = true;
  for (const char *name : kStaged) {
    const char *source = nullptr;
    if (strncmp(name, "ZarnUpgrade.tar", 15) == 0) {
      source = hasArchive ? "hda1.tgz" : nullptr;
    } else {
      for (const Payload &p : kPayloads) {
        if (strcmp(p.staged, name) == 0) source = p.source;
      }
    }
    if (source != nullptr && InPackage(source).Exists()) free = RemoveStaged(volume, name, Foreign::kSetAside) && free;
  }
  return free;
}

// The archive must be the one the package's list names. A list that names
// an archive the folder lacks is a package that lost it (to a run cut short,
// say): staging without it would end in a new kernel on the old system.
bool ArchiveMatchesList(const Path &archive, bool *present) {
  Path list(PackageDir(), "checksum.zarn");
  InPackage listIn("checksum.zarn"), archiveIn("hda1.tgz");
  char line[512];
  int listed = listIn.cut ? -1 : UPDTChecksumLineGet(listIn.text, "hda1.tgz", line, sizeof line);
  *present = archiveIn.Exists();
  if (listed <= 0 && !*present) return true;  // a package without a system archive
  if (listed == 1 && *present && UPDTChecksumEntryVerify(line, archiveIn.text) == 0) return true;
  if (listed == 1 && !*present) {
    ZEM_LOG(LOG_ERR, "%s is listed in %s but missing", archive.text, list.text);
  } else {
    ZEM_LOG(LOG_ERR, "%s does not match its line in %s", archive.text, list.text);
  }
  return false;
}

}  // namespace

extern "C" void UPDTRemoveUpgradeFiles(void) {
  // What was moved goes back first; what cannot is kept off its staged name.
  UPDTMovesUndo();
  Folder volume(Volume());
  for (const char *name : kStaged) RemoveStaged(volume, name, Foreign::kLeave);
  gUnpacked = MadeHere{};
  PutBack(volume);
  // The recovery copy is part of what this run put down: after a failed
  // update it must name the old system's images again.
  UPDTRestoreSystemMigration();
}

extern "C" int UPDTStagePayloads(void) {
  // A record standing now is of a run that did not finish its update: its
  // payloads go back into their package before this run looks at it.
  UPDTMovesUndo();
  gUnpacked = MadeHere{};
  gSetAside.clear();
  Folder volume(Volume());
  if (volume.fd < 0) ZEM_LOG(LOG_ERR, "cannot open folder %s [%m]", Volume());
  Path archive(PackageDir(), "hda1.tgz");
  bool present = false;
  bool ok = volume.fd >= 0 && !archive.cut && ArchiveMatchesList(archive, &present) &&
            ClearStale(volume, present);
  if (!ok || (present && !StageArchive(archive, volume))) {
    UPDTRemoveUpgradeFiles();
    ZEM_LOG(LOG_ERR, "Fail to move/extract hda1 and packages!!");
    return -1;
  }
  UPDTSetProgress('C', kUnpackedShare);
  MovePayloads();
  Flush(volume, "", Volume());
  return 0;
}
