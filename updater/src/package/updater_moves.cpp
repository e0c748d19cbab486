// The record of staging's moves. It is written, flushed, before the move it
// names, so after a cut at any point it names every payload that may have
// left the package folder; moving back a payload that never left is nothing.

#include "updater_moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updater.h"
#include "updater_dir_files.h"
#include "updater_folder.h"
#include "updater_path.h"
#include "updater_text_line.h"
#include "updater_settings.h"
#include "updater_tree.h"
#include "ylibc_own.h"
#include "zem_log.h"

namespace {

constexpr char kRecordName[] = "ZarnUpgrade.moved";
constexpr char kHeader[] = "zarnmoved 1";
constexpr int kMaxMoves = 4;  // the archive and the three other payloads

// Whose a payload was when it left its package, where that was neither
// root nor the package folder's owner (a package root unpacked from a
// user's archive keeps that user's files); kNoOwner otherwise, which is all
// a record of an older run can say.
constexpr long long kNoOwner = -1;

struct Move {
  char name[64];
  char staged[64];
  long long owner = kNoOwner;
};

struct Record {
  char packageDir[256] = {};
  Move moves[kMaxMoves] = {};
  int count = 0;
};

// The record as the volume holds it, read afresh by every call.
Record gRecord;

using updater_folder::Folder;

// The volume, logged when it cannot be opened.
struct Volume : Folder {
  Volume() : Folder(gUpdtSettings.szVolume) {
    if (fd < 0) ZEM_LOG(LOG_ERR, "cannot open folder %s [%m]", path);
  }
};

using updater_path::Join;

// A bare name of the package or of the volume, never a path.
bool IsBareName(const char *name) {
  return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

// A user id as the record writes it: decimal digits only, never the id
// that stands for none.
bool ParseOwner(const char *text, long long *owner) {
  size_t digits = strspn(text, "0123456789");
  if (digits == 0 || digits != strlen(text) || digits > 10) return false;
  unsigned long long id = strtoull(text, nullptr, 10);
  if (id >= static_cast<uid_t>(-1)) return false;
  *owner = static_cast<long long>(id);
  return true;
}

bool ParseMove(const char *line, Move *move) {
  char name[64], staged[64], owner[16];
  char extra;
  int fields = sscanf(line, "%63s %63s %15s %c", name, staged, owner, &extra);
  if ((fields != 2 && fields != 3) || !IsBareName(name) || !IsBareName(staged) ||
      strncmp(staged, "ZarnUpgrade", 11) != 0 ||
      (fields == 3 && !ParseOwner(owner, &move->owner))) {
    return false;
  }
  snprintf(move->name, sizeof move->name, "%s", name);
  snprintf(move->staged, sizeof move->staged, "%s", staged);
  return true;
}

using updater_text::NextLine;

bool Parse(FILE *fp, Record *r) {
  char line[512];
  if (!NextLine(fp, line) || strcmp(line, kHeader) != 0 || !NextLine(fp, line) ||
      line[0] != '/' || snprintf(r->packageDir, sizeof r->packageDir, "%s", line) >=
                            static_cast<int>(sizeof r->packageDir)) {
    return false;
  }
  while (NextLine(fp, line)) {
    if (strcmp(line, "end") == 0) return fgetc(fp) == EOF;
    if (r->count == kMaxMoves || !ParseMove(line, &r->moves[r->count])) return false;
    ++r->count;
  }
  return false;
}

// Names this module gives a payload that leaves its staged name (and a
// record it cannot read); no boot step installs them.
constexpr char kKeptSuffix[] = ".kept";

bool IsKeptName(const char *staged) { return strstr(staged, kKeptSuffix) != nullptr; }

// "<staged>.kept", or, when anything stands there, ".kept.<random>" beside
// it: never over anything, for whatever stands there may be another
// package's only copy, and a name nobody can hold beforehand, so that no
// set of files a local user makes keeps a payload on its staged name.
bool KeepAsideAs(const Volume &v, const char *staged, char (&kept)[64]) {
  char base[64];
  int cb = snprintf(base, sizeof base, "%s%s", staged, kKeptSuffix);
  if (v.fd >= 0 && cb > 0 && static_cast<size_t>(cb) < sizeof base &&
      UPDTDirRenameToFree(v.fd, staged, v.fd, base, kept, sizeof kept) == 0) {
    UPDTDirSync(v.fd, v.path);
    return true;
  }
  ZEM_LOG(LOG_ERR, "fail to move %s/%s off its staged name [%m]", v.path, staged);
  return false;
}

// A record this updater cannot read may name a payload that is some
// package's only copy: nothing is moved, kept or deleted by it, and it is
// never written over. It leaves its name whole, so that a run reads it (and
// logs it) once and whoever looks after the volume still has its text.
void SetUnreadableAside(const Volume &v) {
  char kept[64], shown[4096];
  if (KeepAsideAs(v, kRecordName, kept) && Join(shown, v.path, kept)) {
    ZEM_LOG(LOG_ERR, "%s/%s is not whole; ignored, and kept as %s", v.path, kRecordName, shown);
  } else {
    ZEM_LOG(LOG_ERR, "%s/%s is not whole; ignored", v.path, kRecordName);
  }
}

// The record on the volume: only root's own counts.
void Load(const Volume &v) {
  gRecord = Record{};
  if (v.fd < 0) return;
  // A save cut between the old record's second link and the rename leaves
  // that link beside it, and a record of two names is not root's own: the
  // link goes first. Should it stay, the record may still be this run's and
  // is not removed.
  bool oneName = UPDTDirRemoveLeftovers(v.fd, v.path, kRecordName) == 0;
  int fd = UPDTDirOwnFileOpen(v.fd, kRecordName, O_RDONLY);
  if (fd < 0) {
    if (errno == EPERM && oneName) UPDTDirMoveAside(v.fd, v.path, kRecordName);
    return;
  }
  FILE *fp = fdopen(fd, "r");
  if (fp == nullptr) {
    close(fd);
    return;
  }
  if (!Parse(fp, &gRecord)) {
    gRecord = Record{};
    SetUnreadableAside(v);
  }
  fclose(fp);
}

bool Save(const Volume &v) {
  if (v.fd < 0) return false;
  if (gRecord.count == 0) return UPDTDirRemove(v.fd, v.path, kRecordName) == 0;
  std::string text = std::string(kHeader) + "\n" + gRecord.packageDir + "\n";
  for (int i = 0; i < gRecord.count; ++i) {
    const Move &m = gRecord.moves[i];
    text += std::string(m.name) + " " + m.staged;
    if (m.owner != kNoOwner) text += " " + std::to_string(m.owner);
    text += "\n";
  }
  text += "end\n";
  return UPDTDirReplaceText(v.fd, v.path, kRecordName, text.data(), text.size()) == 0;
}

// Root's own file or folder: a payload, or what is left of one.
bool IsRootsAt(int fdDir, const char *name) {
  struct stat st;
  return fstatat(fdDir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         (YLIBCOwnStatIsRoots(&st, S_IFREG) == 1 || YLIBCOwnStatIsRoots(&st, S_IFDIR) == 1);
}

bool Stands(int fdDir, const char *name) {
  struct stat st;
  return fstatat(fdDir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// One rename between the two folders, never over anything; false with errno
// EEXIST when the name is taken.
bool MoveBetween(const Folder &from, const char *fromName, const Folder &to, const char *toName) {
  if (renameat2(from.fd, fromName, to.fd, toName, RENAME_NOREPLACE) == 0) return true;
  if (errno != EXDEV) return false;
  if (Stands(to.fd, toName)) {
    errno = EEXIST;
    return false;
  }
  // Across two file systems root copies through both descriptors, and the
  // source goes only once its copy is whole under its new name.
  return UPDTTreeMoveAcross(from.fd, from.path, fromName, to.fd, to.path, toName) == 0;
}

// Both folders name the file where it now lies, on their devices.
void FlushBoth(const Folder &package, const Volume &v) {
  UPDTDirSync(package.fd, package.path);
  UPDTDirSync(v.fd, v.path);
}

// What staging moved out lies at its staged name as root's own (a copy
// root wrote, or the payload of a package root unpacked) or as whoever
// owned it in the package (a rename keeps the owner, and so does root's
// copy): the owner the record names, else the package folder's. Anything
// else there is not the payload, whoever put it there: moved into the
// package, the next staging would install it, and moved back across file
// systems it would be copied and then walked and emptied by root.
bool IsPayload(const Volume &v, const Folder &package, const Move &m) {
  struct stat st, owner;
  if (fstatat(v.fd, m.staged, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (st.st_uid == 0) return S_ISDIR(st.st_mode) || st.st_nlink == 1;
  if (m.owner != kNoOwner) return st.st_uid == m.owner;
  return fstat(package.fd, &owner) == 0 && st.st_uid == owner.st_uid;
}

// Moves such a thing off the staged name whole, never into it or over
// anything: "<staged>.untrusted", or a random name beside it.
bool MoveStrangerAside(const Volume &v, const char *staged, const char *from) {
  char base[64], aside[64], to[4096];
  int cb = snprintf(base, sizeof base, "%s.untrusted", staged);
  if (cb <= 0 || static_cast<size_t>(cb) >= sizeof base ||
      UPDTDirRenameToFree(v.fd, staged, v.fd, base, aside, sizeof aside) != 0) {
    ZEM_LOG(LOG_ERR, "fail to move %s off its staged name [%m]", from);
    return false;
  }
  Join(to, v.path, aside);
  ZEM_LOG(LOG_ERR, "moved %s aside to %s: not what the run staged", from, to);
  UPDTDirSync(v.fd, v.path);
  return true;
}

// Moves one payload back; true when it is back or had never left (or the
// package holds that name already, or what stands at the staged name is not
// the payload and has left it).
bool MoveBack(const Volume &v, const Folder &package, const Move &m) {
  if (!Stands(v.fd, m.staged)) return true;
  if (package.fd < 0) return false;
  char from[4096], to[4096];
  if (!Join(from, v.path, m.staged) || !Join(to, package.path, m.name)) return false;
  if (!IsPayload(v, package, m)) return MoveStrangerAside(v, m.staged, from);
  if (!MoveBetween(v, m.staged, package, m.name)) {
    if (errno == EEXIST) return true;
    ZEM_LOG(LOG_ERR, "move %s back to %s fail [%m]", from, to);
    return false;
  }
  ZEM_LOG(LOG_ERR, "moved %s back to %s", from, to);
  FlushBoth(package, v);
  return true;
}

// A payload that cannot go back into its package must not stay under its
// staged name, or the next boot installs it. When its package is gone, or
// is not this run's (whose staging the record would block), the record lets
// go of it: where it lies is logged, and it is never deleted. This run's
// package keeps it in the record under its new name, to be moved back first
// by the next run. False when it stays where it is, in the record.
bool KeepAside(const Volume &v, bool gone, Move *m, bool *released) {
  char volumePath[4096];
  if (!Join(volumePath, v.path, m->staged)) return false;
  bool wasKept = IsKeptName(m->staged);
  *released = gone || strcmp(gRecord.packageDir, gUpdtSettings.szPackageDir) != 0;
  if (wasKept && !*released) return false;  // kept already, and still in the record
  char kept[64];
  snprintf(kept, sizeof kept, "%s", m->staged);
  if (!wasKept && !KeepAsideAs(v, m->staged, kept)) {
    *released = false;
    return false;
  }
  char keptPath[4096];
  Join(keptPath, v.path, kept);
  const char *why = gone ? "is gone" : "cannot take it back";
  if (!*released) {
    ZEM_LOG(LOG_ERR, "kept %s as %s until it can go back to %s/%s", volumePath, keptPath,
            gRecord.packageDir, m->name);
  } else if (wasKept) {
    ZEM_LOG(LOG_ERR, "left %s where it is: %s %s, and it may be that package's only copy",
            keptPath, gRecord.packageDir, why);
  } else {
    ZEM_LOG(LOG_ERR, "kept %s as %s: %s %s, and it may be that package's only copy", volumePath,
            keptPath, gRecord.packageDir, why);
  }
  snprintf(m->staged, sizeof m->staged, "%s", kept);
  return true;
}

// Whose the payload is, for the record, when that is neither root nor the
// package folder's owner: only such a record needs the owner, and a record
// without it reads the same to an older updater, which would drop a record
// of three fields whole.
long long OwnerToRecord(const Folder &package, const char *name) {
  struct stat st, dir;
  if (fstatat(package.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || fstat(package.fd, &dir) != 0 ||
      st.st_uid == 0 || st.st_uid == dir.st_uid) {
    return kNoOwner;
  }
  return st.st_uid;
}

// The staged name must be free for the payload: what a local user put
// there since the name was cleared is moved aside; root's own is never
// written over, for it may be a payload someone needs.
bool MoveToStaged(const Folder &package, const char *name, const Volume &v, const char *staged) {
  for (int i = 0; i < 4; ++i) {
    if (MoveBetween(package, name, v, staged)) return true;
    if (errno != EEXIST || IsRootsAt(v.fd, staged) ||
        UPDTDirMoveAside(v.fd, v.path, staged) != 0) {
      return false;
    }
  }
  return false;
}

}  // namespace

extern "C" int UPDTMoveOut(const char *szPackageDir, const char *szName, const char *szStaged) {
  char from[4096];
  Volume v;
  Load(v);
  if (szPackageDir == nullptr || szName == nullptr || szStaged == nullptr || v.fd < 0 ||
      gRecord.count == kMaxMoves || szPackageDir[0] != '/' || strchr(szPackageDir, '\n') ||
      !IsBareName(szName) || !IsBareName(szStaged) || !Join(from, szPackageDir, szName)) {
    return -1;
  }
  if (gRecord.count > 0 && strcmp(gRecord.packageDir, szPackageDir) != 0) {
    ZEM_LOG(LOG_ERR, "%s not moved: the record of the moves still names %s", from,
            gRecord.packageDir);
    return -1;
  }
  Folder package(UPDTPackageDirOpen(szPackageDir), szPackageDir);
  if (package.fd < 0) return -1;
  snprintf(gRecord.packageDir, sizeof gRecord.packageDir, "%s", szPackageDir);
  Move &m = gRecord.moves[gRecord.count];
  m.owner = OwnerToRecord(package, szName);
  if (snprintf(m.name, sizeof m.name, "%s", szName) >= static_cast<int>(sizeof m.name) ||
      snprintf(m.staged, sizeof m.staged, "%s", szStaged) >= static_cast<int>(sizeof m.staged)) {
    return -1;
  }
  ++gRecord.count;
  if (!Save(v)) {
    --gRecord.count;
    return -1;
  }
  // The record names it: moving back what never left is nothing.
  if (!MoveToStaged(package, szName, v, szStaged)) return -1;
  FlushBoth(package, v);
  return 0;
}

extern "C" int UPDTMovesUndo(void) {
  Volume v;
  Load(v);
  if (gRecord.count == 0) return 0;
  Folder package(UPDTPackageDirOpen(gRecord.packageDir), gRecord.packageDir);
  // Gone, or no folder any more: nothing can be moved back into it.
  const bool gone = package.fd < 0 && (errno == ENOENT || errno == ENOTDIR);
  Record left = gRecord;
  left.count = 0;
  bool changed = false;
  for (int i = 0; i < gRecord.count; ++i) {
    Move m = gRecord.moves[i];
    if (MoveBack(v, package, m)) {
      changed = true;
      continue;
    }
    bool released = false;
    if (KeepAside(v, gone, &m, &released)) changed = true;
    if (!released) left.moves[left.count++] = m;
  }
  gRecord = left;
  // Renamed first, recorded after: a cut in between leaves a kept payload
  // that the record no longer names, under a name no boot step installs.
  if (changed && !Save(v)) return -1;
  return gRecord.count == 0 ? 0 : -1;
}

extern "C" int UPDTMovesHolds(const char *szStagedPath) {
  Volume v;
  Load(v);
  char path[4096];
  for (int i = 0; i < gRecord.count; ++i) {
    if (Join(path, gUpdtSettings.szVolume, gRecord.moves[i].staged) &&
        strcmp(path, szStagedPath) == 0) {
      return 1;
    }
  }
  return 0;
}

extern "C" int UPDTMovesGiveBack(const char *szStaged, const char *szPackageDir,
                                 const char *szName) {
  char from[4096], to[4096];
  if (szStaged == nullptr || szPackageDir == nullptr || szName == nullptr ||
      !Join(from, gUpdtSettings.szVolume, szStaged) || !Join(to, szPackageDir, szName)) {
    return -1;
  }
  Volume v;
  Folder package(UPDTPackageDirOpen(szPackageDir), szPackageDir);
  if (v.fd < 0 || package.fd < 0 || !MoveBetween(v, szStaged, package, szName)) return -1;
  ZEM_LOG(LOG_ERR, "moved %s back to %s", from, to);
  FlushBoth(package, v);
  return 0;
}

extern "C" int UPDTMovesSetAside(const char *szStaged, const char *szWhy, char *szKept,
                                 size_t cbKept) {
  char from[4096], to[4096], kept[64];
  Volume v;
  if (szStaged == nullptr || szWhy == nullptr || !Join(from, v.path, szStaged) ||
      !KeepAsideAs(v, szStaged, kept) || !Join(to, v.path, kept)) {
    return -1;
  }
  ZEM_LOG(LOG_ERR, "kept %s as %s: %s", from, to, szWhy);
  if (szKept != nullptr && cbKept > 0) snprintf(szKept, cbKept, "%s", kept);
  return 0;
}

extern "C" void UPDTMovesDone(void) {
  gRecord = Record{};
  Volume v;
  if (!Save(v)) ZEM_LOG(LOG_ERR, "fail to remove the record of the staged moves");
}
