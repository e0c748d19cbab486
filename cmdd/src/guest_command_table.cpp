// The dispatch table: slot n serves host command code n.
#include "guest_command.h"

extern "C" const GuestCommandHandler GuestCommandTable[CMD_GUEST_MAX] = {
    HandleTest,               // 0  CMD_GUEST_TEST
    HandleWebapi,             // 1  CMD_GUEST_WEBAPI
    HandleGetIp,              // 2  CMD_GUEST_GET_IP
    nullptr,                  // 3
    nullptr,                  // 4
    HandleGetUptime,          // 5  CMD_GUEST_GET_UPTIME
    HandlePoweroff,           // 6  CMD_GUEST_POWEROFF
    nullptr,                  // 7
    HandleReboot,             // 8  CMD_GUEST_REBOOT
    GuestResizeVdisk,         // 9  CMD_GUEST_RESIZE_VDISK
    HandleGetInfo,            // 10 CMD_GUEST_GET_INFO
    HandleGetZemSetting,      // 11 CMD_GUEST_GET_ZEM_SETTING
    GuestReset,               // 12 CMD_GUEST_RESET
    HandleDeleteVdisk,        // 13 CMD_GUEST_DELETE_VDISK
    GuestFsFreeze,            // 14 CMD_GUEST_FS_FREEZE
    GuestFsThaw,              // 15 CMD_GUEST_FS_THAW
    GuestGetFirmwareVersion,  // 16 CMD_GUEST_GET_FIRMWARE_VERSION
    HandleSetNetwork,         // 17 CMD_GUEST_SET_NETWORK
};
