// Patch information of a RedBoot flash: each row of the boot-image table
// against its flash directory entry, RedBoot's own image compared with what
// the flash holds.

#define ZEM_LOG_MODULE "updater"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updater_log.h"
#include "updater_mtd.h"
#include "updater_mtd_util.h"
#include "ylibc_own.h"
#include "ylibc_popen.h"
#include "ylibc_proc.h"
#include "zarn_boot.h"
#include "zem_log.h"

using updater_mtd::DataBlocks;
using updater_mtd::PartitionBlocks;

namespace {

constexpr char kCksum[] = "/usr/bin/cksum";
constexpr char kBootImage[] = "RedBoot.msys";
constexpr char kBootFlash[] = "/dev/mtd0";
constexpr char kPadded[] = "/tmp/imgbuff.tmp";

// The next blank-separated word of *pText into a 16-byte buffer; false when
// there is none or it does not fit.
bool NextWord(const char **pText, char out[16]) {
  const char *p = *pText + strspn(*pText, " \t\n");
  size_t n = strcspn(p, " \t\n");
  *pText = p + n;
  if (n == 0 || n > 15) return false;
  memcpy(out, p, n);
  out[n] = '\0';
  return true;
}

// A temporary file of our own: whatever stands at the fixed name in the
// shared "/tmp" is moved aside, never written through nor kept.
int CreatePadded() { return YLIBCOwnFileCreate(kPadded, O_WRONLY | O_APPEND, 0600); }

bool Pad(int fd, int64_t count) {
  char ff[4096];
  memset(ff, 0xFF, sizeof ff);
  while (count > 0) {
    size_t n = count < static_cast<int64_t>(sizeof ff) ? static_cast<size_t>(count) : sizeof ff;
    if (write(fd, ff, n) != static_cast<ssize_t>(n)) return false;
    count -= static_cast<int64_t>(n);
  }
  return true;
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  // Closes now, for the result: a padded copy that did not close is no copy.
  bool Close() {
    int result = close(fd);
    fd = -1;
    return result == 0;
  }
};

// Whether the padded copy of image has a checksum other than the flash's.
// Every doubt counts as equal: the boot loader that runs is kept.
bool PaddedCopyDiffers(const std::string &image) {
  char flashSum[16], flashSize[16], sum[16], size[16];
  int64_t length = 0;
  if (UPDTGetCksum(kBootFlash, flashSum, flashSize) != 0 || flashSum[0] == '\0' ||
      !updater_mtd::FileLength(image, &length)) {
    return false;
  }
  Descriptor padded{CreatePadded()};
  if (padded.fd < 0) {
    ZEM_LOG(LOG_ERR, "fail to open %s", kPadded);
    return false;
  }
  int status = YLIBCExecl("/bin/cp", updater_mtd::kCopyFlags, image.c_str(), kPadded, nullptr);
  if (status != 0) {
    ZEM_LOG(LOG_ERR, "fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", image.c_str(),
            status);
    return true;
  }
  bool filled = Pad(padded.fd, strtoll(flashSize, nullptr, 10) - length);
  if (!padded.Close() || !filled || UPDTGetCksum(kPadded, sum, size) != 0 || sum[0] == '\0') {
    return false;
  }
  return strcmp(sum, flashSum) != 0;
}

// Whether "RedBoot.msys" must be written: only when its copy, padded with
// 0xFF to the length of what the flash holds, differs from the flash.
bool BootImageDiffers(const std::string &image) {
  bool differs = PaddedCopyDiffers(image);
  unlink(kPadded);
  if (!differs) syslog(LOG_ERR, "Skipping %s due to the checksum matches", kBootImage);
  return differs;
}

// Whether the row's partition is written; *pLength is then the image's length.
bool NeedsUpdate(const UPDT_BOOT_IMAGE &row, int64_t *pLength) {
  if (!updater_mtd::FileLength(updater_mtd::PackagePath(row.packageName), pLength)) {
    MTD_LOG_FN("UPDTInitPatchInfo", "file [%s] not included in the patch package ",
               updater_mtd::Name(row.packageName));
    return false;
  }
  if (strcmp(row.packageName, kBootImage) != 0) return true;
  return BootImageDiffers(updater_mtd::PackagePath(row.packageName));
}

// The flash from RedBoot's start to the end of the FIS directory, in bytes;
// 0 when the directory does not lie behind RedBoot.
int64_t FlashSize(const UPDT_FIS_ENTRY &fis, const UPDT_FIS_ENTRY &boot) {
  if (fis.size == 0 || fis.flash_base <= boot.flash_base) {
    MTD_LOG_FN("UPDTInitPatchInfo", "ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx",
               static_cast<unsigned long>(fis.flash_base),
               static_cast<unsigned long>(boot.flash_base), static_cast<unsigned long>(fis.size));
    return 0;
  }
  return static_cast<int64_t>(fis.flash_base) + fis.size - boot.flash_base;
}

bool ReadEraseBlockSize() {
  const char *device = SzUPDTGetDeviceByName("FIS Directory");
  struct mtd_info_user info;
  if (device == nullptr || ZARNMTDGetDeviceInfo(device, &info, sizeof info) != 0) {
    MTD_LOG_FN("UPDTInitPatchInfo", "fail to get device info");
    return false;
  }
  gEraseBlockSize = static_cast<int>(info.erasesize);
  if (gEraseBlockSize <= 0) {
    MTD_LOG_FN("UPDTInitPatchInfo", "gEraseBlockSize == 0");
    return false;
  }
  return true;
}

}  // namespace

extern "C" int UPDTGetCksum(const char *szPath, char szCksum[16], char szSize[16]) {
  szCksum[0] = szSize[0] = '\0';
  // The pipe's child cannot tell that the tool is missing before it runs.
  FILE *fp = access(kCksum, X_OK) == 0 ? YLIBCPopen(kCksum, "r", szPath, nullptr) : nullptr;
  if (fp == nullptr) {
    syslog(LOG_ERR, "Fail to get checksum of %s\n", szPath);
    return -1;
  }
  char line[256] = "";
  if (fgets(line, sizeof line, fp) == nullptr) line[0] = '\0';
  const char *p = line;
  if (!NextWord(&p, szCksum)) {
    szCksum[0] = '\0';
    ZEM_LOG(LOG_ERR, "Fail to get checksum, err=%m");
  } else if (!NextWord(&p, szSize)) {
    szSize[0] = '\0';
    ZEM_LOG(LOG_ERR, "Fail to get file size, err=%m");
  }
  YLIBCPclose(fp);
  return 0;
}

extern "C" int UPDTInitPatchInfo(const UPDT_FIS_ENTRY *pEntries, int count) {
  if (pEntries == nullptr || count <= 0) {
    UPDT_LOG_FN(LOG_ERR, "parameter error ");
    return -1;
  }
  if (!ReadEraseBlockSize()) return -1;
  int fis = GetIdxByName("FIS Directory", pEntries, count);
  int boot = GetIdxByName("RedBoot", pEntries, count);
  if (fis < 0 || boot < 0) return -1;
  int64_t flashSize = FlashSize(pEntries[fis], pEntries[boot]);
  if (flashSize == 0) {
    UPDT_LOG_FN(LOG_ERR, "flashsize == 0");
    return -1;
  }
  syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", static_cast<unsigned>(flashSize),
         static_cast<unsigned>(gEraseBlockSize));
  int64_t total = 0;
  UPDT_BOOT_IMAGE *rows = updater_mtd::Rows();
  for (int i = 0; i < updater_mtd::RowCount(); ++i) {
    UPDT_BOOT_IMAGE &row = rows[i];
    int idx = GetIdxByName(row.bootName, pEntries, count);
    if (idx < 0) {
      UPDT_LOG_FN(LOG_ERR, "get idx of partition %d [%s] fail", i, updater_mtd::Name(row.bootName));
      return -1;
    }
    const UPDT_FIS_ENTRY &entry = pEntries[idx];
    int64_t length = 0;
    bool update = NeedsUpdate(row, &length);
    row.start = static_cast<int32_t>(entry.flash_base);
    row.partitionSize = static_cast<int32_t>(entry.size);
    row.delta = 0;
    row.size = update ? length : entry.data_length;
    row.in_package = update ? 1 : 0;
    int added = update ? DataBlocks(row.size) : 0;
    total += added;
    row.balance = PartitionBlocks(entry.size) - DataBlocks(row.size);
    syslog(LOG_ERR,
           "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
           "balance[%d] fneedupdate[%d]",
           updater_mtd::Name(row.bootName), updater_mtd::Name(row.packageName),
           static_cast<unsigned>(row.start), row.partitionSize,
           static_cast<unsigned long>(row.size), added, row.balance, row.in_package);
  }
  if (total > flashSize / gEraseBlockSize) {
    UPDT_LOG_FN(LOG_ERR, "the binary size exceeds flash size limit(total = %d)",
                static_cast<int>(total));
    return -1;
  }
  return 0;
}
