// Runs in the guest: calls the updater's flash operations and prints their
// results as lines beginning with "probe: ", for the host test to read off
// the console. Static, as the updater is.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater.h"
#include "updater_mtd.h"
#include "updater_settings.h"

namespace {

// Formats "/dev/mtd0" into the eight sizes (erase blocks) given.
int Format(int argc, char **argv) {
  int32_t sizes[8] = {};
  for (int i = 0; i < argc && i < 8; ++i) sizes[i] = static_cast<int32_t>(atoi(argv[i]));
  int r = UPDTMSysFormat(sizes, argc);
  printf("probe: format %d\n", r);
  return r == 0 ? 0 : 1;
}

// The working table as the update flow sets it up for the package folder.
void Settle(const char *szPackageDir, const UPDT_BOOT_IMAGE *pRows, int count) {
  snprintf(gUpdtSettings.szPackageDir, sizeof gUpdtSettings.szPackageDir, "%s", szPackageDir);
  memcpy(gUpdtState.bootImages, pRows, sizeof(UPDT_BOOT_IMAGE) * static_cast<size_t>(count));
  gUpdtState.bootImageCount = count;
}

void PrintRows() {
  for (int i = 0; i < gUpdtState.bootImageCount; ++i) {
    const UPDT_BOOT_IMAGE &r = gUpdtState.bootImages[i];
    printf("probe: row %s start=%#x partition=%#x size=%#llx balance=%d write=%d\n", r.bootName,
           static_cast<unsigned>(r.start), static_cast<unsigned>(r.partitionSize),
           static_cast<unsigned long long>(r.size), r.balance, r.in_package);
  }
}

// The eight-partition flash: the sequence of the flash phase.
int MSysFlash(const char *szPackageDir) {
  Settle(szPackageDir, gUpdtBootImageTemplate, UPDT_BOOT_IMAGE_ROWS);
  int r = UPDTMSysFlashUpdate();
  printf("probe: msys %d\n", r);
  return 0;
}

// The sequence, then a later step of the update that fails: the flow's
// roll-back of the flash.
int MSysFlashThenFail(const char *szPackageDir) {
  MSysFlash(szPackageDir);
  printf("probe: rollback %d\n", UPDTMSysFlashRollBack());
  return 0;
}

// The rows of a RedBoot flash, against the FIS directory on its partition.
const UPDT_BOOT_IMAGE kRedBootRows[] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vender", 0, 0, 0, 0, 0, 0, 0},
};
constexpr int kRedBootRowCount = sizeof kRedBootRows / sizeof kRedBootRows[0];

int ReadDirectory(UPDT_FIS_ENTRY *pEntries, int max) {
  const char *device = SzUPDTGetDeviceByName("FIS Directory");
  int fd = device != nullptr ? open(device, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return -1;
  int count = 0;
  while (count < max && read(fd, &pEntries[count], sizeof *pEntries) == sizeof *pEntries &&
         pEntries[count].name[0] != '\0' && pEntries[count].name[0] != '\xFF')
    ++count;
  close(fd);
  return count;
}

// Patch information, the backup and, when an image no longer fits, the
// size adjustment.
int RedBoot(const char *szPackageDir) {
  Settle(szPackageDir, kRedBootRows, kRedBootRowCount);
  UPDT_FIS_ENTRY entries[16];
  int count = ReadDirectory(entries, 16);
  printf("probe: directory %d\n", count);
  int r = UPDTInitPatchInfo(entries, count);
  printf("probe: patchinfo %d erase=%#x\n", r, gEraseBlockSize);
  PrintRows();
  if (r != 0) return 0;
  printf("probe: backup %d\n", UPDTBackupOldPartition(entries, count));
  bool shortOfRoom = false;
  for (int i = 0; i < kRedBootRowCount; ++i) shortOfRoom |= gUpdtState.bootImages[i].balance < 0;
  if (shortOfRoom) {
    printf("probe: adjust %d\n", ErrUPDTAdjustPartitionSize(gUpdtState.bootImages,
                                                            kRedBootRowCount));
    PrintRows();
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int r = 2;
  if (argc >= 2 && strcmp(argv[1], "format") == 0) r = Format(argc - 2, argv + 2);
  if (argc == 3 && strcmp(argv[1], "msys") == 0) r = MSysFlash(argv[2]);
  if (argc == 3 && strcmp(argv[1], "msys-then-fail") == 0) r = MSysFlashThenFail(argv[2]);
  if (argc == 3 && strcmp(argv[1], "redboot") == 0) r = RedBoot(argv[2]);
  if (r == 2) {
    fprintf(stderr,
            "usage: mtd-probe format SIZE... | msys PKG | msys-then-fail PKG | redboot PKG\n");
  }
  fflush(stdout);
  return r;
}
