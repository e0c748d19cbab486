/*
 * The platform's hardware: the BIOS driver "/dev/zarnbios", which takes
 * fixed-size ioctl records, and on models with "supportuart2" the
 * microcontroller on "/dev/ttyS1", which takes short command letters.
 */
#ifndef ZARN_HW_H
#define ZARN_HW_H

#include <stdint.h>

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codes the controller knows (the others go to the BIOS driver as they are). */
enum {
  ZARN_HW_CMD_SCHEDULE_ARMED = 0x5700,
  ZARN_HW_CMD_SCHEDULE_NONE = 0x5701
};

#define ZARN_POWER_ON_MAX_ENTRIES 100

/* One power-on time: minute 0-59, hour 0-23, bits 0-6 the days of the week in order. */
typedef struct ZARN_POWER_ON_ENTRY {
  uint8_t minute;
  uint8_t hour;
  uint8_t weekdays;
} ZARN_POWER_ON_ENTRY;

/* The power-on schedule as the driver takes it (308 bytes). */
typedef struct ZARN_POWER_ON_SCHEDULE {
  int32_t count;
  int32_t enabled; /* 0: no schedule */
  ZARN_POWER_ON_ENTRY entries[ZARN_POWER_ON_MAX_ENTRIES];
} ZARN_POWER_ON_SCHEDULE;

/* A descriptor of "/dev/zarnbios" opened read-write, or -1; the caller closes it. */
ZARNCORE_API int ZARNBiosOpen(void);
/* 9600 baud 8N1 raw on an open serial descriptor: 0, or -1 for a negative one. */
ZARNCORE_API int ZARNUartSetup(int fd);
/* Sends a hardware command: 0 (on the driver path the ioctl's result) or -1. */
ZARNCORE_API int ZARNHWCommandSend(int code, int cbData, const void *pData);
/* Programs the power-on schedule given in local time: 0 or -1. */
ZARNCORE_API int ZARNExternalAutoPowerOnHWSet(ZARN_POWER_ON_SCHEDULE *pSchedule);
/* The hardware model into szBuf (cbBuf bytes): 0 or -1. */
ZARNCORE_API int ZARNHWVersionGet(char *szBuf, int cbBuf);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_HW_H */
