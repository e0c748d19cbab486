// What the flash-partition modules share: block counts, the paths of the
// package's images and of the partition backups, the copy by "/bin/dd", the
// lookup in "/proc/mtd", and the working table.
#pragma once

#include <syslog.h>

#include <cstdint>
#include <string>

#include "updater_fork.h"
#include "updater_mtd.h"
#include "ylibc_proc.h"

// "operation(line): message", naming the exported operation also when a
// helper of it logs.
#define MTD_LOG_FN(fn, fmt, ...) \
  syslog(LOG_ERR, "%s(%d): " fmt, (fn), __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace updater_mtd {

constexpr int kPartitions = UPDT_MSYS_PARTITIONS;
constexpr int kFlashUnits = 967;
constexpr int kFlashUnitSize = 16384;
// The copies run waited for, like the flash phase's other copies.
constexpr YLIBC_FORK_FLAGS kCopyFlags = updater_fork::kToolFlags;

// Erase blocks that bytes of data need (a remainder takes one more), and
// that a partition of bytes holds (a remainder is dropped).
int DataBlocks(int64_t bytes);
int PartitionBlocks(int64_t bytes);

// The entry's name; "" when it is not terminated within its 16 bytes or
// holds a '/', as it then cannot name a backup file of its own.
std::string EntryName(const UPDT_FIS_ENTRY &entry);

// A row's name for the logs: "" for none.
const char *Name(const char *szName);

// "<package dir>/<name>" ("" for no name), "<package dir>/b@ckup",
// "<package dir>/b@ckup/mtd_<name>".
std::string PackagePath(const char *szName);
std::string BackupDir();
std::string BackupPath(const std::string &name);
// "/dev/mtd<i>".
std::string PartitionDevice(int i);

// The length of a regular file (or what stands for one); false when it
// cannot be examined.
bool FileLength(const std::string &path, int64_t *pLength);

// "/bin/dd if=<in> of=<out> bs=16384" as the logs show it, and the command
// run by argument vector and waited for: true on exit code 0. Given a byte
// count, the copy takes only the first count bytes of in and leaves the rest
// of out as it is ("count=<n> iflag=count_bytes conv=notrunc" follow).
constexpr int64_t kWhole = -1;
std::string DdText(const std::string &in, const std::string &out, int64_t count = kWhole);
bool Dd(const std::string &in, const std::string &out, int64_t count = kWhole);

// The device of the partition named szName in "/proc/mtd", without a log.
bool FindDevice(const char *szName, std::string *pDevice);

// The working boot-image table.
UPDT_BOOT_IMAGE *Rows();
int RowCount();

}  // namespace updater_mtd

namespace updater_mtd {

// fsync of a file or folder; fn names the operation in the log. False when
// it is not on disk.
bool Sync(const char *fn, const std::string &path);

}  // namespace updater_mtd

namespace updater_mtd {

// The state of a flash write whose backup is whole (see updater_mtd_state):
// the old partition table and whether the write may re-partition the flash.
struct FlashState {
  UPDT_FIS_ENTRY old[kPartitions];
  int repartition;
};

// "<package dir>/b@ckup/state".
std::string StatePath();
// 1 with the state filled, 0 when no flash write is half done, -1 when the
// file cannot be read or is not whole (logged).
int ReadState(FlashState *pState);
// Durable write and removal of the state (logged on failure).
bool WriteState(const FlashState &state);
bool ClearState();

}  // namespace updater_mtd
