/*
 * Volume paths and folder creation. Data volumes are mounted at fixed path
 * shapes: "/volume<n>" (internal, and "/volume<n>.snap_<m>" for snapshots),
 * "/volumeX<n>" (expansion unit), "/volumeUSB<n>" and "/volumeSATA<n>" with
 * share folders below them, and "/volumeGluster<n>".
 */
#ifndef YLIBC_VOLUME_H
#define YLIBC_VOLUME_H

#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kind of volume, one bit each. */
typedef enum VOLUME_PATH_TYPE {
  VOLUME_PATH_INTERNAL = 0x01,
  VOLUME_PATH_EXPANSION = 0x02,
  VOLUME_PATH_USB = 0x04,
  VOLUME_PATH_SATA = 0x08,
  VOLUME_PATH_GLUSTER = 0x40
} VOLUME_PATH_TYPE;

typedef struct VOLUME_PATH_NUM {
  int num;
  int type; /* VOLUME_PATH_TYPE */
} VOLUME_PATH_NUM;

typedef struct VOLUME_PATH_ROOT {
  char szRoot[128]; /* the root folder of the volume, share or snapshot */
  int type;         /* VOLUME_PATH_TYPE */
} VOLUME_PATH_ROOT;

/* The kind and number of the volume holding szPath: 1, 0 when the path is
 * no supported volume path, -1 for a NULL argument. */
ZARNCORE_API int ZARNVolumePathParse(const char *szPath, VOLUME_PATH_NUM *pVolume);
/* The root folder holding szPath: 0, or -1 for a NULL argument or a path of
 * no known shape. */
ZARNCORE_API int ZARNVolumePathParseEx(const char *szPath, VOLUME_PATH_ROOT *pRoot);

/* Makes szPath and its missing parents. replace turns a non-folder in the
 * way into a folder; uid and gid (-1 = none) own the folders made; mode (-1 =
 * 0777 less the umask) is applied exactly. *pszEnd, when asked for, points
 * into szPath at the end of the last component made or of the one that
 * failed. 0, or -1 with the error record and errno set. */
ZARNCORE_API int ZARNFSMkdirP(const char *szPath, char **pszEnd, int replace, int uid, int gid,
                              int mode);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_VOLUME_H */
