// The erase-block size, block counts, paths, the lookup in the kernel's list
// of partitions and the "/bin/dd" copy shared by the flash-partition
// operations. It uses none of their modules, so any of them may use it.

#define ZEM_LOG_MODULE "updater"

#include "updater_mtd_util.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "updater_durable.h"
#include "updater_settings.h"
#include "ylibc_proc.h"

// Erase-block size in bytes, 0 until the patch-info setup reads it from the "FIS Directory" device
// and checks that it is positive; the block counts below divide by it, so they need that setup to
// have run first.
int gEraseBlockSize = 0;

namespace updater_mtd {

namespace {

constexpr char kBackupFolder[] = "b@ckup";
constexpr char kMtdList[] = "/proc/mtd";

// One line of the kernel's list: `mtd3: 00020000 00010000 "RedBoot Config"`.
// The name is everything between the first and the last double quote, as a
// partition name may hold blanks and quotes of its own.
bool ParseMtdLine(const std::string &line, std::string *pDevice, std::string *pName) {
  size_t colon = line.find(':');
  size_t open = line.find('"');
  // With a single quote, rfind finds the same one as find, so close equals open and the line is
  // rejected.
  size_t close = line.rfind('"');
  if (colon == std::string::npos || open == std::string::npos || close <= open) return false;
  std::string dev = line.substr(0, colon);
  // Accepts "mtd" followed by one to five digits only; the size limit of 8 caps the digits, and
  // "mtd" alone or "mtdx" fails.
  if (dev.size() <= 3 || dev.size() > 8 || dev.compare(0, 3, "mtd") != 0 ||
      dev.find_first_not_of("0123456789", 3) != std::string::npos) {
    return false;
  }
  *pDevice = "/dev/" + dev;
  *pName = line.substr(open + 1, close - open - 1);
  return true;
}

}  // namespace

// Rounds up: with 65536-byte blocks, 65537 bytes give 1 + 1 = 2 blocks, while PartitionBlocks
// gives 1 for the same bytes.
int DataBlocks(int64_t bytes) {
  return static_cast<int>(bytes / gEraseBlockSize + (bytes % gEraseBlockSize != 0 ? 1 : 0));
}

int PartitionBlocks(int64_t bytes) { return static_cast<int>(bytes / gEraseBlockSize); }

std::string EntryName(const UPDT_FIS_ENTRY &entry) {
  // A name that fills all 16 bytes with no terminator yields "".
  const void *end = memchr(entry.name, '\0', sizeof entry.name);
  if (end == nullptr) return "";
  std::string name(entry.name, static_cast<const char *>(end));
  return name.find('/') == std::string::npos ? name : "";
}

const char *Name(const char *szName) { return szName != nullptr ? szName : ""; }

std::string PackagePath(const char *szName) {
  if (szName == nullptr) return "";
  // Uses the package directory in the global settings as it is at the time of the call.
  return std::string(gUpdtSettings.szPackageDir) + "/" + szName;
}

std::string BackupDir() { return PackagePath(kBackupFolder); }

std::string BackupPath(const std::string &name) { return BackupDir() + "/mtd_" + name; }

std::string PartitionDevice(int i) { return "/dev/mtd" + std::to_string(i); }

bool FileLength(const std::string &path, int64_t *pLength) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *pLength = st.st_size;
  return true;
}

std::string DdText(const std::string &in, const std::string &out, int64_t count) {
  // Only for the logs; the quotes are never read by a shell, as Dd below passes its arguments one
  // by one.
  std::string text = "/bin/dd if=\"" + in + "\" of=\"" + out + "\" bs=16384";
  if (count != kWhole) {
    text += " count=" + std::to_string(count) + " iflag=count_bytes conv=notrunc";
  }
  return text;
}

bool Dd(const std::string &in, const std::string &out, int64_t count) {
  std::string inArg = "if=" + in, outArg = "of=" + out;
  // A whole copy lets dd truncate the output; only a counted copy adds notrunc.
  if (count == kWhole) {
    return YLIBCExecl("/bin/dd", kCopyFlags, inArg.c_str(), outArg.c_str(), "bs=16384",
                      nullptr) == 0;
  }
  std::string countArg = "count=" + std::to_string(count);
  return YLIBCExecl("/bin/dd", kCopyFlags, inArg.c_str(), outArg.c_str(), "bs=16384",
                    countArg.c_str(), "iflag=count_bytes", "conv=notrunc", nullptr) == 0;
}

bool FindDevice(const char *szName, std::string *pDevice) {
  std::ifstream list(kMtdList);
  std::string line, device, name;
  while (std::getline(list, line)) {
    // Case-insensitive match on the whole name; the first matching line of the list wins.
    if (ParseMtdLine(line, &device, &name) && strcasecmp(name.c_str(), szName) == 0 &&
        name.size() == strlen(szName)) {
      *pDevice = device;
      return true;
    }
  }
  return false;
}

bool Sync(const char *fn, const std::string &path) {
  // Only the failure is logged, with the operation's name and errno.
  if (UPDTSyncPath(path.c_str()) == 0) return true;
  MTD_LOG_FN(fn, "fail to sync %s, errno = %d", path.c_str(), errno);
  return false;
}

UPDT_BOOT_IMAGE *Rows() { return gUpdtState.bootImages; }

int RowCount() { return gUpdtState.bootImageCount; }

}  // namespace updater_mtd
