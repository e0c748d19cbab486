/*
 * The host channel: the one 4096-byte frame every message is, the queue keys
 * through which frames travel inside the guest, the command codes of both
 * directions and the result codes. The layout is shared with the host: field
 * order, widths and offsets are fixed (little-endian, no padding).
 */
#ifndef VMCOMM_H
#define VMCOMM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VMCOMM_BUILD)
#define VMCOMM_API __attribute__((visibility("default")))
#else
#define VMCOMM_API
#endif

#define VMCOMM_MSG_SIZE 4096
#define VMCOMM_MSG_BODY_SIZE (VMCOMM_MSG_SIZE - 8) /* what msgsnd/msgrcv move */
#define VMCOMM_MAX_DATA_SIZE 4032
#define VMCOMM_QUEUE_BYTES 409600 /* msg_qbytes of every queue: 100 frames */

#define VMCOMM_DIR "/tmp/zarnvmcomm/"
#define VMCOMM_KEY_FILE "/tmp/zarnvmcomm/msg_queue_key_file"
#define VMCOMM_EXPIRED_FILE "/tmp/zarnvmcomm/expired_message"

typedef struct VMCommMessage {
  int64_t mtype; /* System V message type = request id, at least 1 */
  uint8_t reserved[24];
  uint32_t isRequest;
  uint32_t isSuccess;
  uint32_t needResponse;
  uint32_t dataInLen;
  uint32_t dataOutLen;
  uint32_t command;
  uint32_t cmdVersion;
  int32_t errCode;
  uint8_t dataBuf[VMCOMM_MAX_DATA_SIZE];
} VMCommMessage;

/* Queue keys: project ids for ftok() on VMCOMM_KEY_FILE. */
enum {
  VMCOMM_KEY_INTERFACE_1 = 1,
  VMCOMM_KEY_TO_HOST = 2,
  VMCOMM_KEY_HOST_REQUEST = 3,
  VMCOMM_KEY_INTERFACE_4 = 4,
  VMCOMM_KEY_INTERFACE_5 = 5,
  VMCOMM_KEY_HOST_RESPONSE = 6
};

/* Requests the guest sends and the host serves. */
enum {
  CMD_HOST_GUEST_STATE = 3,
  CMD_HOST_GET_SERIAL_NUMBER = 5,
  CMD_HOST_GET_CPU_INFO = 7,
  CMD_HOST_GUEST_VERSION = 9,
  CMD_HOST_GUEST_PRE_BOOT_READY = 10,
  CMD_HOST_GET_UUID = 11,
  CMD_HOST_GET_CLUSTER_ID = 12
};

/* Requests the host sends and the command daemon serves (slots 0..17). */
enum {
  CMD_GUEST_TEST = 0,
  CMD_GUEST_WEBAPI = 1,
  CMD_GUEST_GET_IP = 2,
  CMD_GUEST_GET_UPTIME = 5,
  CMD_GUEST_POWEROFF = 6,
  CMD_GUEST_REBOOT = 8,
  CMD_GUEST_RESIZE_VDISK = 9,
  CMD_GUEST_GET_INFO = 10,
  CMD_GUEST_GET_ZEM_SETTING = 11,
  CMD_GUEST_RESET = 12,
  CMD_GUEST_DELETE_VDISK = 13,
  CMD_GUEST_FS_FREEZE = 14,
  CMD_GUEST_FS_THAW = 15,
  CMD_GUEST_GET_FIRMWARE_VERSION = 16,
  CMD_GUEST_SET_NETWORK = 17,
  CMD_GUEST_MAX = 18
};

/* Result codes carried in errCode. */
enum {
  VMCOMM_ERR_NONE = 0,
  VMCOMM_ERR_FAILED = 1,
  VMCOMM_ERR_FORK = 2,
  VMCOMM_ERR_COMM = 3,
  VMCOMM_ERR_INVALID_PARAM = 4,
  VMCOMM_ERR_UNKNOWN_COMMAND = 5,
  VMCOMM_ERR_BAD_VERSION = 6,
  VMCOMM_ERR_TIMEOUT = 7,
  VMCOMM_ERR_NO_MEMORY = 8
};

/* Queues. */
VMCOMM_API int VMCommMsgGetId(int key);
VMCOMM_API int VMCommSendMsgToQueue(int key, const void *msg);
VMCOMM_API int VMCommReceiveMsgFromQueue(int key, void *msg, long msgtyp, int *err);
VMCOMM_API int VMCommMsgClear(int key);
VMCOMM_API int VMCommInitMsgQueue(int key);
VMCOMM_API void VMCommCheckExpiredMessage(int key);

/* Late-response registry. */
VMCOMM_API int VMCommSetExpiredMessage(long mtype, int key);
VMCOMM_API int VMCommClearExpiredMessage(const char *mtypeText, const char *keyText);
VMCOMM_API void VMCommClearAllExpiredMessage(void);

/* Command client: send one command to the host, optionally wait for the answer. */
VMCOMM_API int VMCommGuestCommand(int *status, int command, int version, const void *data,
                                  uint32_t dataLen, void **dataOut, uint32_t *dataOutLen,
                                  int needResponse, uint32_t timeoutUs);

#ifdef __cplusplus
}
#endif

/* The layout is a contract with the host: catch any drift at compile time. */
#ifdef __cplusplus
#include <cstddef>
#define VMCOMM_STATIC_ASSERT static_assert
#else
#include <stddef.h>
#define VMCOMM_STATIC_ASSERT _Static_assert
#endif
VMCOMM_STATIC_ASSERT(sizeof(VMCommMessage) == VMCOMM_MSG_SIZE, "frame is 4096 bytes");
VMCOMM_STATIC_ASSERT(offsetof(VMCommMessage, mtype) == 0, "mtype at 0");
VMCOMM_STATIC_ASSERT(offsetof(VMCommMessage, reserved) == 8, "reserved at 8");
VMCOMM_STATIC_ASSERT(offsetof(VMCommMessage, isRequest) == 32, "isRequest at 32");
VMCOMM_STATIC_ASSERT(offsetof(VMCommMessage, isSuccess) == 36, "isSuccess at 36");
VMCOMM_STATIC_ASSERT(offsetof(VMCommMessage, needResponse) == 40, "needResponse at 40");
VMCOMM_STATIC_ASSERT(offsetof(VMCommMessage, dataInLen) == 44, "dataInLen at 44");
VMCOMM_STATIC_ASSERT(offsetof(VMCommMessage, dataOutLen) == 48, "dataOutLen at 48");
VMCOMM_STATIC_ASSERT(offsetof(VMCommMessage, command) == 52, "command at 52");
VMCOMM_STATIC_ASSERT(offsetof(VMCommMessage, cmdVersion) == 56, "cmdVersion at 56");
VMCOMM_STATIC_ASSERT(offsetof(VMCommMessage, errCode) == 60, "errCode at 60");
VMCOMM_STATIC_ASSERT(offsetof(VMCommMessage, dataBuf) == 64, "dataBuf at 64");
#undef VMCOMM_STATIC_ASSERT

#endif /* VMCOMM_H */
