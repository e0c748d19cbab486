// The database dump that systems of older builds need before the update:
// their database server cannot read its files after the update, so every
// database is dumped for the new system to load.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "updater_stage.h"
#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_proc.h"
#include "zem_log.h"

namespace {

constexpr long kLastBuildToDump = 5873;
const char kScript[] = "/tmp/.@DDPGDUMP.sh";

const char kScriptText[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/zarn/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/zarn/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/zarn/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

void LogDumpFailure() {
  const char *file = YLIBCErrorGetFile();
  ZEM_LOG(LOG_ERR, "failed to dump database[0x%04X %s:%d]", YLIBCErrGet(),
          file != nullptr ? file : "", YLIBCErrorGetLine());
}

// The script runs as root from a world-writable folder: whatever stands at
// its path is removed and the file is made anew, so nobody else can own it
// or slip a link in its place.
bool WriteScript() {
  unlink(kScript);
  int fd = open(kScript, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    size_t cb = strlen(kScriptText);
    ok = YLIBCProcWrite(fd, kScriptText, cb) == static_cast<ssize_t>(cb);
    ok = close(fd) == 0 && ok;
  }
  if (!ok) ZEM_LOG(LOG_ERR, "failed to create script for upgrading PostgreSQL [%m]");
  return ok;
}

bool Dump() {
  char build[256] = {};
  if (YLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof(build), 0) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to get build number");
    return false;
  }
  if (strtol(build, nullptr, 10) > kLastBuildToDump) return true;
  if (!WriteScript()) return false;
  if (YLIBCFileExist(kScript) == 0 || YLIBCExec("/bin/sh", kScript, nullptr, nullptr, nullptr) != 0) {
    LogDumpFailure();
    return false;
  }
  return true;
}

}  // namespace

extern "C" void UPDTDumpDatabase(void) {
  bool ok = Dump();
  unlink(kScript);
  if (!ok) ZEM_LOG(LOG_ERR, "Failed to dump pgsql database.");
}
