/* Runs in the guest: calls one hardware function of the core library and
 * prints what it returned, one line beginning with "probe: ", for the host
 * test to read off the console. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zarn_boot.h"
#include "zarn_hw.h"

static int MtdInfo(const char *szPath) {
  struct mtd_info_user info;
  int r = ZARNMTDGetDeviceInfo(szPath, &info, (int)sizeof info);
  printf("probe: mtdinfo %d type=%u size=%u erasesize=%u writesize=%u\n", r, info.type, info.size,
         info.erasesize, info.writesize);
  return r == 0 ? 0 : 1;
}

/* Holds the second boot partition (mounted at "/tmp/bootmnt") while the
 * command runs. */
static int BootLock(const char *szCommand) {
  int r = ZARNBootPart2Lock();
  printf("probe: bootlock %d\n", r);
  fflush(stdout);
  if (r == 0 && system(szCommand) != 0) r = -1;
  printf("probe: bootunlock %d command %d\n", ZARNBootPart2Unlock(), r);
  return r == 0 ? 0 : 1;
}

/* A hardware command with cbData bytes of data 1, 2, 3, ... */
static int Command(int code, int cbData) {
  unsigned char data[256];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = (unsigned char)(i + 1);
  if (cbData < 0 || cbData > (int)sizeof data) return 2;
  int r = ZARNHWCommandSend(code, cbData, data);
  printf("probe: command %d\n", r);
  return r == 0 ? 0 : 1;
}

/* A schedule of "minute:hour:mask" entries. */
static int Schedule(int enabled, int argc, char **argv) {
  ZARN_POWER_ON_SCHEDULE schedule;
  memset(&schedule, 0, sizeof schedule);
  schedule.enabled = enabled;
  for (int i = 0; i < argc && i < ZARN_POWER_ON_MAX_ENTRIES; ++i) {
    unsigned minute = 0, hour = 0, mask = 0;
    if (sscanf(argv[i], "%u:%u:%x", &minute, &hour, &mask) != 3) return 2;
    schedule.entries[i] = (ZARN_POWER_ON_ENTRY){(uint8_t)minute, (uint8_t)hour, (uint8_t)mask};
    schedule.count = i + 1;
  }
  int r = ZARNExternalAutoPowerOnHWSet(&schedule);
  printf("probe: schedule %d\n", r);
  return r == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "mtdinfo") == 0) return MtdInfo(argv[2]);
  if (argc == 3 && strcmp(argv[1], "bootlock") == 0) return BootLock(argv[2]);
  if (argc == 4 && strcmp(argv[1], "command") == 0)
    return Command((int)strtol(argv[2], NULL, 0), atoi(argv[3]));
  if (argc >= 3 && strcmp(argv[1], "schedule") == 0)
    return Schedule(atoi(argv[2]), argc - 3, argv + 3);
  fprintf(stderr, "usage: hw-probe mtdinfo PATH | bootlock COMMAND | command CODE LEN |"
                  " schedule ENABLED [MIN:HOUR:MASK...]\n");
  return 2;
}
