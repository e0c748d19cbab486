// The record of staging's moves. It is written, flushed, before the move it
// names, so after a cut at any point it names every payload that may have
// left the package folder; moving back a payload that never left is nothing.

#include "updater_moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "updater_durable.h"
#include "updater_text_line.h"
#include "updater_settings.h"
#include "ylibc_own.h"
#include "ylibc_proc.h"
#include "zem_log.h"

namespace {

constexpr char kRecordName[] = "ZarnUpgrade.moved";
constexpr char kHeader[] = "zarnmoved 1";
constexpr int kMaxMoves = 4;  // the archive and the three other payloads

struct Move {
  char name[64];
  char staged[64];
};

struct Record {
  char packageDir[256] = {};
  Move moves[kMaxMoves] = {};
  int count = 0;
};

// The record as the volume holds it, read afresh by every call.
Record gRecord;

bool Join(char (&out)[4096], const char *dir, const char *name) {
  int n = snprintf(out, sizeof out, "%s/%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

bool RecordPath(char (&out)[4096]) { return Join(out, gUpdtSettings.szVolume, kRecordName); }

// A bare name of the package or of the volume, never a path.
bool IsBareName(const char *name) {
  return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

bool ParseMove(const char *line, Move *move) {
  char name[64], staged[64];
  char extra;
  if (sscanf(line, "%63s %63s %c", name, staged, &extra) != 2 || !IsBareName(name) ||
      !IsBareName(staged) || strncmp(staged, "ZarnUpgrade", 11) != 0) {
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

// The record on the volume: only root's own counts.
void Load() {
  gRecord = Record{};
  char path[4096];
  if (!RecordPath(path)) return;
  // A save cut between the old record's second link and the rename leaves
  // that link beside it, and a record of two names is not root's own: the
  // link goes first. Should it stay, the record may still be this run's and
  // is not removed.
  bool oneName = UPDTRemoveLeftovers(gUpdtSettings.szVolume, kRecordName) == 0;
  int fd = YLIBCOwnFileOpen(path, O_RDONLY);
  if (fd < 0) {
    if (errno == EPERM && oneName) YLIBCOwnClaim(path, S_IFREG);
    return;
  }
  FILE *fp = fdopen(fd, "r");
  if (fp == nullptr) {
    close(fd);
    return;
  }
  if (!Parse(fp, &gRecord)) {
    ZEM_LOG(LOG_ERR, "%s is not whole; ignored", path);
    gRecord = Record{};
  }
  fclose(fp);
}

bool Save() {
  if (gRecord.count == 0) return UPDTRemoveFileDurably(gUpdtSettings.szVolume, kRecordName) == 0;
  std::string text = std::string(kHeader) + "\n" + gRecord.packageDir + "\n";
  for (int i = 0; i < gRecord.count; ++i) {
    text += std::string(gRecord.moves[i].name) + " " + gRecord.moves[i].staged + "\n";
  }
  text += "end\n";
  return UPDTReplaceFileText(gUpdtSettings.szVolume, kRecordName, text.data(), text.size()) == 0;
}

// A rename on one file system; across two, mv copies and removes.
bool MoveFile(const char *from, const char *to) {
  if (rename(from, to) == 0) return true;
  if (errno != EXDEV) return false;
  return YLIBCExec("/bin/mv", "-f", "--", from, to) == 0;
}

// Both folders name the file where it now lies, on their devices.
void FlushBoth(const char *packageDir) {
  UPDTSyncDir(packageDir);
  UPDTSyncDir(gUpdtSettings.szVolume);
}

// Moves one payload back; true when it is back or had never left.
bool MoveBack(const Move &m) {
  char from[4096], to[4096];
  if (!Join(from, gUpdtSettings.szVolume, m.staged) || !Join(to, gRecord.packageDir, m.name)) {
    return false;
  }
  if (access(to, F_OK) == 0 || (access(from, F_OK) != 0 && errno == ENOENT)) return true;
  if (!MoveFile(from, to)) {
    ZEM_LOG(LOG_ERR, "move %s back to %s fail [%m]", from, to);
    return false;
  }
  ZEM_LOG(LOG_ERR, "moved %s back to %s", from, to);
  FlushBoth(gRecord.packageDir);
  return true;
}

}  // namespace

extern "C" int UPDTMoveOut(const char *szPackageDir, const char *szName, const char *szStaged) {
  char from[4096], to[4096];
  Load();
  if (szPackageDir == nullptr || szName == nullptr || szStaged == nullptr ||
      gRecord.count == kMaxMoves || szPackageDir[0] != '/' || strchr(szPackageDir, '\n') ||
      !Join(from, szPackageDir, szName) || !Join(to, gUpdtSettings.szVolume, szStaged)) {
    return -1;
  }
  if (gRecord.count > 0 && strcmp(gRecord.packageDir, szPackageDir) != 0) return -1;
  snprintf(gRecord.packageDir, sizeof gRecord.packageDir, "%s", szPackageDir);
  Move &m = gRecord.moves[gRecord.count];
  if (snprintf(m.name, sizeof m.name, "%s", szName) >= static_cast<int>(sizeof m.name) ||
      snprintf(m.staged, sizeof m.staged, "%s", szStaged) >= static_cast<int>(sizeof m.staged)) {
    return -1;
  }
  ++gRecord.count;
  if (!Save()) {
    --gRecord.count;
    return -1;
  }
  if (!MoveFile(from, to)) return -1;  // the record names it: moving back is nothing
  FlushBoth(szPackageDir);
  return 0;
}

extern "C" int UPDTMovesUndo(void) {
  Load();
  Record left = gRecord;
  left.count = 0;
  for (int i = 0; i < gRecord.count; ++i) {
    if (!MoveBack(gRecord.moves[i])) left.moves[left.count++] = gRecord.moves[i];
  }
  bool changed = left.count != gRecord.count;
  gRecord = left;
  if (changed && !Save()) return -1;
  return gRecord.count == 0 ? 0 : -1;
}

extern "C" int UPDTMovesHolds(const char *szStagedPath) {
  Load();
  char path[4096];
  for (int i = 0; i < gRecord.count; ++i) {
    if (Join(path, gUpdtSettings.szVolume, gRecord.moves[i].staged) &&
        strcmp(path, szStagedPath) == 0) {
      return 1;
    }
  }
  return 0;
}

extern "C" void UPDTMovesDone(void) {
  gRecord = Record{};
  if (!Save()) ZEM_LOG(LOG_ERR, "fail to remove the record of the staged moves");
}
