/*
 * Service configuration: one JSON object per service, read in three layers
 * (the installed definition, the persistent override, the run-time copy) and
 * seen merged. Objects are json-c objects; a function that returns one hands
 * over one reference, dropped with json_object_put.
 *
 * These functions live in the static archive only: they pull in json-c,
 * which the daemons that link the shared library must not map.
 */
#ifndef YLIBC_SERVICECFG_H
#define YLIBC_SERVICECFG_H

#include "ylibc_list.h"
#include "zarncore_api.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;

/* Configuration types: which of the three files of a service. */
enum {
  YLIB_SERVICECFG_DEFINITION = 0, /* "/usr/zarn/etc/zarnservice.d/%s.cfg" */
  YLIB_SERVICECFG_OVERRIDE = 1,   /* "/usr/zarn/etc/zarnservice.override/%s.cfg" */
  YLIB_SERVICECFG_RUNTIME = 2     /* "/run/zarnservice/service/%s.cfg" */
};

/* Bits naming one row of the configuration-information table. */
enum {
  YLIB_SERVICECFG_VOLUME = 0x001,
  YLIB_SERVICECFG_SHARE = 0x002,
  YLIB_SERVICECFG_UPSTART = 0x004,
  YLIB_SERVICECFG_SYSV = 0x008,
  YLIB_SERVICECFG_REQUIRED_SERVICE = 0x010,
  YLIB_SERVICECFG_CONFLICT_SERVICE = 0x020,
  YLIB_SERVICECFG_FIREWALL_SECTION = 0x040,
  YLIB_SERVICECFG_CUSTOM = 0x080,
  YLIB_SERVICECFG_REQUEST_SERVICE = 0x100
};

/* Run keys of YLIBServicecfgServiceRunkeyGet. */
enum {
  YLIB_SERVICE_RUNKEY_START = 1, /* starts at boot */
  YLIB_SERVICE_RUNKEY_STOP = 2,  /* does not start at boot */
  YLIB_SERVICE_RUNKEY_PAUSE = 3  /* paused */
};

/* One row of the table; the table ends with a row whose key is NULL. */
typedef struct YLIBSERVICECFG_INFO_BIT {
  int bit;
  const char *key;
  const char *parent; /* NULL: a top-level key */
  int type;           /* the configuration type that a set writes */
} YLIBSERVICECFG_INFO_BIT;

ZARNCORE_API int YLIBServicecfgConfigPathGet(int type, const char *szServ, char *szBuf, int cbBuf);
ZARNCORE_API struct json_object *YLIBServicecfgRootObjectGet(const char *szServ, int type);
ZARNCORE_API struct json_object *YLIBServicecfgMergedObjectGet(const char *szServ);
ZARNCORE_API void YLIBServicecfgObjectMerge(struct json_object *pSrc, struct json_object *pDst);
ZARNCORE_API int YLIBServicecfgObjectWrite(const char *szPath, struct json_object *pObj);
ZARNCORE_API int YLIBServicecfgRootObjectSet(const char *szServ, struct json_object *pObj,
                                             int type);
ZARNCORE_API const YLIBSERVICECFG_INFO_BIT *YLIBServicecfgConfigInfoTable(void);
ZARNCORE_API int YLIBServicecfgListGetFromArray(struct json_object *pObj, const char *szKey,
                                                YLIBSZLIST **ppList);
ZARNCORE_API int YLIBServicecfgConfigInfoGet(const char *szServ, int bit, YLIBSZLIST **ppList);
ZARNCORE_API int YLIBServicecfgConfigInfoSet(const char *szServ, int bit, YLIBSZLIST *pList);
ZARNCORE_API int YLIBServicecfgStringValueGet(const char *szServ, const char *szKey, char *szBuf,
                                              int cbBuf);
ZARNCORE_API int YLIBServicecfgServiceRunkeyGet(const char *szServ, int *pRunKey);
ZARNCORE_API int YLIBServiceIsEnabled(const char *szServ);
ZARNCORE_API int YLIBServiceIsPackage(const char *szServ);
ZARNCORE_API int YLIBServicecfgEnum(YLIBSZLIST **ppList);
ZARNCORE_API int YLIBServiceEnum(YLIBSZLIST **ppList);

/* 0 when the definition file at szPath may be used, else -1. */
ZARNCORE_API int YLIBServicecfgValidate(const char *szPath);

#ifdef __cplusplus
}
#endif

#endif /* YLIBC_SERVICECFG_H */
