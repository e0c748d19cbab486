/*
 * The core library's error record: every core function that fails stores a
 * code with the source file and line that detected it, per thread, and then
 * returns its plain failure value. Success never clears the record, so it is
 * read only right after a call that reported failure, and appended to log
 * lines as "[0x%04X %s:%d]".
 */
#ifndef YLIBC_ERROR_H
#define YLIBC_ERROR_H

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct YLIBC_ERR_RECORD {
  int code;
  const char *file;
  int line;
} YLIBC_ERR_RECORD;

enum {
  YLIBC_ERR_NO_ROOM_VALUE = 0x0100,
  YLIBC_ERR_OUT_OF_MEMORY = 0x0200,
  YLIBC_ERR_NOT_FOUND = 0x0700,
  YLIBC_ERR_EXISTS = 0x0800,
  YLIBC_ERR_OPEN = 0x0900,
  YLIBC_ERR_READ = 0x0A00,
  YLIBC_ERR_WRITE = 0x0B00,
  YLIBC_ERR_BAD_PARAMETERS = 0x0D00,
  YLIBC_ERR_KEY_NOT_FOUND = 0x2000,
  YLIBC_ERR_SEEK = 0x2600,
  YLIBC_ERR_STAT = 0x2700,
  YLIBC_ERR_RENAME = 0x2800,
  YLIBC_ERR_SYSTEM = 0x2A00,
  YLIBC_ERR_EMPTY_PATH = 0x3100,
  YLIBC_ERR_OUT_OF_RANGE = 0x3200,
  YLIBC_ERR_CHECKSUM = 0x3800,
  YLIBC_ERR_MKDIR = 0x3C00,
  YLIBC_ERR_FORMAT = 0x4000,
  YLIBC_ERR_UNICODE = 0x8000,
  YLIBC_ERR_CREATE = 0x8100,
  YLIBC_ERR_FORK = 0x9700,
  YLIBC_ERR_NOT_FOLDER = 0xA100,
  YLIBC_ERR_NO_ROOM = 0xBF00,
  YLIBC_ERR_UNKNOWN_STREAM = 0xE300
};

ZARNCORE_API void YLIBCErrSet(int code, const char *file, int line);
ZARNCORE_API int YLIBCErrGet(void);
ZARNCORE_API const char *YLIBCErrorGetFile(void);
ZARNCORE_API int YLIBCErrorGetLine(void);

/* Appends text and a newline to the file at path (created when missing). */
ZARNCORE_API int YLIBCErrorLogSet(const char *path, const char *text);

#ifdef __cplusplus
}
#endif

/* Records a failure at the place that detected it. */
#define YLIBC_ERR_SET(code) YLIBCErrSet((code), __FILE_NAME__, __LINE__)

#endif /* YLIBC_ERROR_H */
