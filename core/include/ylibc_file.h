/*
 * key="value" configuration files and the plain-file helpers beneath them.
 *
 * A file is a flat list of lines; comment lines begin with ';' or '#'; a
 * section header is a name in square brackets. The key of a line is what
 * follows its leading '=' bytes up to the next '=', the value what follows
 * that '=' to the line end; both are trimmed of blanks (blank, tab, CR, LF)
 * and of one pair of enclosing double quotes.
 */
#ifndef YLIBC_FILE_H
#define YLIBC_FILE_H

#include "ylibc_hash.h"
#include "ylibc_list.h"
#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bits of YLIBCFileGetKeyValue. */
#define YLIBC_KEY_VALUE_LAST_MATCH 0x01 /* the last matching line decides */

/* Value length + 1 when found (0x2000 and 0 when absent), -1 on failure. */
ZARNCORE_API int YLIBCFileGetKeyValue(const char *file, const char *key, char *buf, int size,
                                      int flags);
/* Replaces or adds one key line; format has two "%s" (key, value), NULL = "%s=%s\n". */
ZARNCORE_API int YLIBCFileSetKeyValue(const char *file, const char *key, const char *value,
                                      const char *format);
ZARNCORE_API int YLIBCFileCheckKeyValue(const char *file, const char *key, const char *expected,
                                        int whenAbsent);
ZARNCORE_API int YLIBCFileExist(const char *path);
ZARNCORE_API int YLIBCFileTouch(const char *path);
ZARNCORE_API int YLIBCFileLineKeyMatch(char *line, const char *key);
ZARNCORE_API int YLIBCFileLineIsSection(const char *line, int len);
ZARNCORE_API char *YLIBCStrSep(char **cursor, const char *delims);
ZARNCORE_API int YLIBCStrTrimSpace(char *src, char *dst);

/* Flag bits of YLIBCFileEnumDir and YLIBCFileLineMatch. */
#define YLIBC_MATCH_PREFIX 0x02    /* the text begins with the pattern */
#define YLIBC_MATCH_SUFFIX 0x04    /* the text ends with the pattern */
#define YLIBC_ENUM_FOLDERS 0x40    /* take folders */
#define YLIBC_ENUM_FILES 0x80      /* take regular files */
#define YLIBC_MATCH_NOCASE 0x400   /* compare the upper-cased texts */

ZARNCORE_API int YLIBCFileEnumDir(const char *folder, const char *pattern, YLIBSZLIST **pList,
                                  int flags);
ZARNCORE_API int YLIBCFileEnumSection(const char *file, YLIBSZLIST **pList);
ZARNCORE_API int YLIBCFileLineMatch(const char *text, const char *pattern, int flags);

/* The value of key inside section: as YLIBCFileGetKeyValue, a value that
 * does not fit is a failure (0x0100). */
ZARNCORE_API int YLIBCFileGetSectionValue(const char *file, const char *section, const char *key,
                                          char *buf, int size);
/* Puts every key and value of section into *pHash; the number of keys or -1. */
ZARNCORE_API int YLIBCFileGetSection(const char *file, const char *section, YLIBSZHASH **pHash);

/* Reserves a new empty file in folder and leaves its path in buf; 0 or -1. */
ZARNCORE_API int YLIBCFileITmpName(const char *folder, char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_FILE_H */
