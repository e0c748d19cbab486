// The update's state file. It is written once the backup is whole on disk
// and removed once the boot partition holds a whole set again; its absence
// after a cut therefore always means that the partition needs nothing.

#define ZEM_LOG_MODULE "updater"

#include "updater_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "updater.h"
#include "updater_durable.h"
#include "updater_path.h"
#include "updater_text_line.h"
#include "updater_settings.h"
#include "ylibc_own.h"
#include "zem_log.h"

namespace {

constexpr char kStateName[] = "zarnb@ckup.state";
// Version 2 rows carry an eight-hex-digit sum after the size and version 1 rows do not; Parse
// accepts both, UPDTStateWrite writes only version 2.
constexpr char kHeader[] = "zarnb@ckup 2";
constexpr char kHeaderV1[] = "zarnb@ckup 1";

// The partitions an update backs up, and the files of each that a backup
// may hold: a state naming anything else was not written by this program.
constexpr char kSecondBoot[] = "/dev/zarnboot2";
constexpr char kFirstBoot[] = "/dev/zarnboot1";
constexpr const char *kFirstBootFiles[] = {"rd.gz", "zImage", "boot/grub/grub.conf"};

// For the second boot partition a name counts under either spelling of its row (both "vendor" and
// "vender" pass); for the first only the three listed files pass, and any other device matches
// nothing.
bool InTable(const char *device, const char *name) {
  if (strcmp(device, kSecondBoot) == 0) {
    for (const UPDT_BOOT_IMAGE &row : gUpdtBootImageTemplate) {
      if (strcmp(name, row.bootName) == 0 || strcmp(name, row.packageName) == 0) return true;
    }
  } else if (strcmp(device, kFirstBoot) == 0) {
    for (const char *file : kFirstBootFiles) {
      if (strcmp(name, file) == 0) return true;
    }
  }
  return false;
}

using updater_path::Leaf;

// The state lies on the volume; when Join fails, UPDTStateRead returns -1 without opening
// anything.
bool StatePath(char (&path)[4096]) {
  return updater_path::Join(path, gUpdtSettings.szVolume, kStateName);
}

using updater_text::NextLine;

// Refuses cut, empty or space-holding text, since a name with a space would not read back as one
// field of its line.
template <size_t N>
bool Copy(char (&field)[N], const char *text) {
  int n = snprintf(field, N, "%s", text);
  return n >= 0 && static_cast<size_t>(n) < N && text[0] != '\0' && strchr(text, ' ') == nullptr;
}

// Reads "saved <size> [<sum>] <name>" or "absent <name>": %n gives the offset past the spaces
// after the numbers, where the name starts, e.g. "saved 4096 0000abcd zImage" gives size 4096, sum
// 0xabcd, name "zImage".
bool ParseRow(const char *line, bool withSum, UPDT_BACKUP_ROW *row) {
  int64_t size = 0;
  unsigned int sum = 0;
  int used = 0;
  bool saved = withSum ? sscanf(line, "saved %" SCNd64 " %8x %n", &size, &sum, &used) == 2
                       : sscanf(line, "saved %" SCNd64 " %n", &size, &used) == 1;
  if (saved && used > 0 && size >= 0) {
    row->isSaved = 1;
    row->size = size;
    row->hasSum = withSum ? 1 : 0;
    row->sum = sum;
    return Copy(row->szName, line + used);
  }
  if (strncmp(line, "absent ", 7) == 0) {
    row->isSaved = 0;
    row->size = 0;
    return Copy(row->szName, line + 7);
  }
  return false;
}

// Whole means header, a device line naming one of the two partitions, known rows, then "end"; a
// file cut before "end" reads as not whole.
bool Parse(FILE *fp, UPDT_BACKUP_STATE *state) {
  char line[256];
  *state = UPDT_BACKUP_STATE{};
  if (!NextLine(fp, line)) return false;
  bool withSum = strcmp(line, kHeader) == 0;
  if (!withSum && strcmp(line, kHeaderV1) != 0) return false;
  if (!NextLine(fp, line) || strncmp(line, "device ", 7) != 0 ||
      !Copy(state->szDevice, line + 7) ||
      (strcmp(state->szDevice, kSecondBoot) != 0 && strcmp(state->szDevice, kFirstBoot) != 0)) {
    return false;
  }
  while (NextLine(fp, line)) {
    // Any byte after "end" makes the state not whole.
    if (strcmp(line, "end") == 0) return fgetc(fp) == EOF;
    UPDT_BACKUP_ROW *row = &state->rows[state->count];
    // The count is checked before ParseRow fills the row, so at most UPDT_BACKUP_ROWS rows are
    // taken.
    if (state->count == UPDT_BACKUP_ROWS || !ParseRow(line, withSum, row) ||
        !InTable(state->szDevice, row->szName)) {
      return false;
    }
    ++state->count;
  }
  return false;
}

}  // namespace

// Returns 1 for a whole state, 0 for none (absent, or not root's own and YLIBCOwnClaim returns 0),
// and -1 for any other failure.
extern "C" int UPDTStateRead(UPDT_BACKUP_STATE *pState) {
  char path[4096];
  if (pState == nullptr || !StatePath(path)) return -1;
  int fd = YLIBCOwnFileOpen(path, O_RDONLY);
  if (fd < 0 && errno == EPERM) {
    // Only root writes the state: what someone else made there is not one.
    ZEM_LOG(LOG_ERR, "ignore %s: not root's own", path);
    return YLIBCOwnClaim(path, S_IFREG) == 0 ? 0 : -1;
  }
  FILE *fp = fd < 0 ? nullptr : fdopen(fd, "r");
  if (fp == nullptr) {
    // The open failed with ENOENT or fdopen failed; only a missing file reads as no state.
    if (errno == ENOENT) return 0;
    ZEM_LOG(LOG_ERR, "cannot read %s [%m]", path);
    if (fd >= 0) close(fd);
    return -1;
  }
  bool whole = Parse(fp, pState);
  fclose(fp);
  if (whole) return 1;
  ZEM_LOG(LOG_ERR, "%s is not whole", path);
  return -1;
}

// Writes version 2 text, e.g. a saved row of size 4096 and sum 0xabcd named zImage gives "saved
// 4096 0000abcd zImage", and an absent one gives "absent vendor".
extern "C" int UPDTStateWrite(const UPDT_BACKUP_STATE *pState) {
  if (pState == nullptr || pState->count < 0 || pState->count > UPDT_BACKUP_ROWS) return -1;
  std::string text = std::string(kHeader) + "\ndevice " + pState->szDevice + "\n";
  for (int i = 0; i < pState->count; ++i) {
    const UPDT_BACKUP_ROW &row = pState->rows[i];
    char sum[16];
    snprintf(sum, sizeof sum, "%08x ", static_cast<unsigned int>(row.sum));
    text += row.isSaved ? "saved " + std::to_string(row.size) + " " + sum : std::string("absent ");
    text += std::string(row.szName) + "\n";
  }
  text += "end\n";
  return UPDTReplaceFileText(gUpdtSettings.szVolume, kStateName, text.data(), text.size());
}

extern "C" int UPDTStateClear(void) {
  return UPDTRemoveFileDurably(gUpdtSettings.szVolume, kStateName);
}

// Compares last path components only, so the leaf "grub.conf" matches "boot/grub/grub.conf".
extern "C" int UPDTStateKnowsLeaf(const char *szLeaf) {
  for (const UPDT_BOOT_IMAGE &row : gUpdtBootImageTemplate) {
    if (strcmp(szLeaf, Leaf(row.bootName)) == 0 || strcmp(szLeaf, Leaf(row.packageName)) == 0) {
      return 1;
    }
  }
  for (const char *file : kFirstBootFiles) {
    if (strcmp(szLeaf, Leaf(file)) == 0) return 1;
  }
  return 0;
}

// Exact match on the stored name, first row found; pState must not be null, and the result points
// into it.
extern "C" const UPDT_BACKUP_ROW *UPDTStateFind(const UPDT_BACKUP_STATE *pState,
                                                const char *szName) {
  for (int i = 0; i < pState->count; ++i) {
    if (strcmp(pState->rows[i].szName, szName) == 0) return &pState->rows[i];
  }
  return nullptr;
}
