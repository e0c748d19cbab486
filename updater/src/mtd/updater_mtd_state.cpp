// The state of a flash write, inside its backup: "<package dir>/b@ckup/state".
// Not beside it in the package directory, where the System Migration copy
// would take it for one of the package's files. It exists exactly while the
// flash may hold a mix of old and new images and "b@ckup" holds, whole,
// flushed and checked against the partitions, the old ones. It records what a roll-back needs, as the flash itself may no longer
// tell: after a re-partition the driver reports the new layout.
//
// Text, replaced atomically (temporary name, fsync, rename, fsync of the
// backup folder):
//   mtdb@ckup 1
//   repartition <0|1>
//   entry <size> <data length> <flash base> <name>    one line per partition
//   end

#define ZEM_LOG_MODULE "updater"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "updater_durable.h"
#include "updater_mtd_util.h"
#include "updater_settings.h"
#include "zem_log.h"

namespace updater_mtd {

namespace {

constexpr char kStateName[] = "state";
constexpr char kHeader[] = "mtdb@ckup 1";

bool ParseEntry(const std::string &line, UPDT_FIS_ENTRY *entry) {
  uint32_t size = 0, length = 0, base = 0;
  int used = 0;
  if (sscanf(line.c_str(), "entry %" SCNu32 " %" SCNu32 " %" SCNu32 " %n", &size, &length, &base,
             &used) != 3 ||
      used == 0) {
    return false;
  }
  const std::string name = line.substr(static_cast<size_t>(used));
  if (name.empty() || name.size() >= sizeof entry->name || length > size) return false;
  *entry = UPDT_FIS_ENTRY{};
  memcpy(entry->name, name.data(), name.size());
  entry->size = size;
  entry->data_length = length;
  entry->flash_base = base;
  return !EntryName(*entry).empty();
}

bool Parse(std::istream &in, FlashState *state) {
  std::string line;
  if (!std::getline(in, line) || line != kHeader || !std::getline(in, line)) return false;
  if (line != "repartition 0" && line != "repartition 1") return false;
  state->repartition = line.back() - '0';
  for (UPDT_FIS_ENTRY &entry : state->old) {
    if (!std::getline(in, line) || !ParseEntry(line, &entry)) return false;
  }
  // "end" with its newline, and nothing after it: the file is whole.
  return std::getline(in, line) && line == "end" && !in.eof() && in.peek() == EOF;
}

}  // namespace

std::string StatePath() { return BackupDir() + "/" + kStateName; }

int ReadState(FlashState *pState) {
  const std::string path = StatePath();
  errno = 0;
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return 0;
    ZEM_LOG(LOG_ERR, "cannot read %s [%m]", path.c_str());
    return -1;
  }
  if (Parse(in, pState)) return 1;
  ZEM_LOG(LOG_ERR, "%s is not whole", path.c_str());
  return -1;
}

bool WriteState(const FlashState &state) {
  std::ostringstream text;
  text << kHeader << "\nrepartition " << (state.repartition != 0 ? 1 : 0) << "\n";
  for (const UPDT_FIS_ENTRY &entry : state.old) {
    const std::string name = EntryName(entry);
    if (name.empty()) return false;
    text << "entry " << entry.size << " " << entry.data_length << " " << entry.flash_base << " "
         << name << "\n";
  }
  text << "end\n";
  const std::string body = text.str();
  if (UPDTReplaceFileText(BackupDir().c_str(), kStateName, body.data(), body.size()) == 0) {
    return true;
  }
  ZEM_LOG(LOG_ERR, "fail to write %s", StatePath().c_str());
  return false;
}

bool ClearState() {
  if (UPDTRemoveFileDurably(BackupDir().c_str(), kStateName) == 0) return true;
  ZEM_LOG(LOG_ERR, "fail to remove %s", StatePath().c_str());
  return false;
}

}  // namespace updater_mtd
