/*
 * Where the platform stand-ins take their answers from and leave their
 * records. The folder lies on the sandbox's own tmpfs "/run"; tests make it
 * and write the fixtures, the stand-ins only read fixtures and append records.
 * Fixtures are JSON documents; records hold one compact JSON object a line.
 */
#ifndef ZARNPLATFORM_FILES_H
#define ZARNPLATFORM_FILES_H

#define ZARNPLATFORM_DIR "/run/zarnplatform/"

/* Fixtures. */
#define ZARNPLATFORM_W3_FIXTURE "zarnw3.json"
#define ZARNPLATFORM_SDK_FIXTURE "zarnsdk.json"
#define ZARNPLATFORM_FEASIBILITY_FIXTURE "feasibility.json"
#define ZARNPLATFORM_WEBAPI_FIXTURE "webapi.json"
#define ZARNPLATFORM_STORAGE_FIXTURE "storage.json"
#define ZARNPLATFORM_ZARNBIOS_FIXTURE "zarnbios.json"
#define ZARNPLATFORM_FLASH_FIXTURE "flash.json"

/* Records. */
#define ZARNPLATFORM_W3_RECORD "zarnw3.record"
#define ZARNPLATFORM_FEASIBILITY_RECORD "feasibility.record"
#define ZARNPLATFORM_POWEROFF_RECORD "poweroff.record"
#define ZARNPLATFORM_WEBAPI_RECORD "webapi.record"
#define ZARNPLATFORM_ZARNBIOS_RECORD "zarnbios.record"

/* The largest fixture a stand-in reads; a larger one is no answer. */
#define ZARNPLATFORM_FIXTURE_MAX_BYTES 65536

#endif /* ZARNPLATFORM_FILES_H */
