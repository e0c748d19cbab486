/*
 * The command daemon's handlers. Every host command is served by one slot of
 * a table of CMD_GUEST_MAX entries indexed by the command code. A handler
 * reads its request from szDataIn and writes its answer over the same bytes
 * (dataOut is the frame's data area again, VMCOMM_MAX_DATA_SIZE bytes of
 * room), so it takes everything it needs from the request before it writes.
 *
 * Result: 0 on success, -1 on failure with a VMCOMM_ERR_* code stored through
 * error; on success error is left as the request carried it.
 */
#ifndef GUEST_COMMAND_H
#define GUEST_COMMAND_H

#include <stdint.h>

#include "vmcomm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*GuestCommandHandler)(int32_t *error, int32_t version, const uint8_t *szDataIn,
                                   int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen);

/* Slot n serves command code n; empty slots are NULL. */
extern const GuestCommandHandler GuestCommandTable[CMD_GUEST_MAX];

/* System queries. */
int HandleTest(int32_t *error, int32_t version, const uint8_t *szDataIn, int32_t dataInLen,
               uint8_t *dataOut, int32_t *dataOutLen);
int VMHandleTest(int32_t *error, const uint8_t *szDataIn, int32_t dataInLen, uint8_t *dataOut,
                 int32_t *dataOutLen);
int HandleGetUptime(int32_t *error, int32_t version, const uint8_t *szDataIn, int32_t dataInLen,
                    uint8_t *dataOut, int32_t *dataOutLen);
int GuestGetUptime(int32_t *error, const uint8_t *szDataIn, int32_t dataInLen, uint8_t *dataOut,
                   int32_t *dataOutLen);
int HandleGetIp(int32_t *error, int32_t version, const uint8_t *szDataIn, int32_t dataInLen,
                uint8_t *dataOut, int32_t *dataOutLen);
int GuestGetIp(int32_t *error, const uint8_t *szDataIn, int32_t dataInLen, uint8_t *dataOut,
               int32_t *dataOutLen);
int GuestGetDefaultIp(int32_t *error, uint8_t *dataOut, int32_t *dataOutLen);
int HandleGetInfo(int32_t *error, int32_t version, const uint8_t *szDataIn, int32_t dataInLen,
                  uint8_t *dataOut, int32_t *dataOutLen);
int GuestGetInfo(int32_t *error, const uint8_t *szDataIn, int32_t dataInLen, uint8_t *dataOut,
                 int32_t *dataOutLen);
int HandleGetZemSetting(int32_t *error, int32_t version, const uint8_t *szDataIn,
                        int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen);
int GuestGetZemSetting(int32_t *error, const uint8_t *szDataIn, int32_t dataInLen,
                       uint8_t *dataOut, int32_t *dataOutLen);
int GuestGetFirmwareVersion(int32_t *error, int32_t version, const uint8_t *szDataIn,
                            int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen);

/* Power and reset. */
int HandlePoweroff(int32_t *error, int32_t version, const uint8_t *szDataIn, int32_t dataInLen,
                   uint8_t *dataOut, int32_t *dataOutLen);
int GuestPoweroff(int32_t *error, const uint8_t *szDataIn, int32_t dataInLen, uint8_t *dataOut,
                  int32_t *dataOutLen);
int HandleReboot(int32_t *error, int32_t version, const uint8_t *szDataIn, int32_t dataInLen,
                 uint8_t *dataOut, int32_t *dataOutLen);
int GuestReboot(int32_t *error, const uint8_t *szDataIn, int32_t dataInLen, uint8_t *dataOut,
                int32_t *dataOutLen);
int GuestReset(int32_t *error, int32_t version, const uint8_t *szDataIn, int32_t dataInLen,
               uint8_t *dataOut, int32_t *dataOutLen);

/* Web API relay. */
int HandleWebapi(int32_t *error, int32_t version, const uint8_t *szDataIn, int32_t dataInLen,
                 uint8_t *dataOut, int32_t *dataOutLen);
int VMHandleWebapi(int32_t *error, const uint8_t *szDataIn, int32_t dataInLen, uint8_t *dataOut,
                   int32_t *dataOutLen);
int HandleSetNetwork(int32_t *error, int32_t version, const uint8_t *szDataIn, int32_t dataInLen,
                     uint8_t *dataOut, int32_t *dataOutLen);
int GuestSetNetwork(int32_t *error, const uint8_t *szDataIn, int32_t dataInLen, uint8_t *dataOut,
                    int32_t *dataOutLen);

/* Virtual disks. */
int GuestResizeVdisk(int32_t *error, int32_t version, const uint8_t *szDataIn, int32_t dataInLen,
                     uint8_t *dataOut, int32_t *dataOutLen);
int HandleDeleteVdisk(int32_t *error, int32_t version, const uint8_t *szDataIn,
                      int32_t dataInLen, uint8_t *dataOut, int32_t *dataOutLen);
int GuestDeleteVdisk(int32_t *error, const uint8_t *szDataIn, uint8_t *dataOut,
                     int32_t *dataOutLen);

/* File-system freeze and thaw. */
int GuestFsFreeze(int32_t *error, int32_t version, const uint8_t *szDataIn, int32_t dataInLen,
                  uint8_t *dataOut, int32_t *dataOutLen);
int GuestFsThaw(int32_t *error, int32_t version, const uint8_t *szDataIn, int32_t dataInLen,
                uint8_t *dataOut, int32_t *dataOutLen);

#ifdef __cplusplus
}
#endif

#endif /* GUEST_COMMAND_H */
