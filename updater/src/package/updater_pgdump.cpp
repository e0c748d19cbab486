// The database dump that systems of older builds need before the update:
// their database server cannot read its files after the update, so every
// database is dumped for the new system to load.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "updater_err_log.h"
#include "updater_stage.h"
#include "ylibc_file.h"
#include "ylibc_own.h"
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
  UPDT_LOG_WITH_ERROR("failed to dump database");
}

// The script runs as root from a world-writable folder: whatever stands at
// its path (a file, a link, another user's folder) is moved aside and the
// file is made anew, root's alone, so nobody else can own it, slip a link in
// its place or keep it from being made.
bool WriteScript() {
  int fd = YLIBCOwnFileCreate(kScript, O_WRONLY, 0600);
  bool ok = fd >= 0;
  if (ok) {
    size_t cb = strlen(kScriptText);
    ok = YLIBCProcWrite(fd, kScriptText, cb) == static_cast<ssize_t>(cb);
    ok = close(fd) == 0 && ok;
  }
  if (!ok) ZEM_LOG(LOG_ERR, "failed to create script for upgrading PostgreSQL [%m]");
  return ok;
}

// kNoBuild: the build cannot be read, which is only logged, as it always
// was; kNoScript: the dump is needed and cannot run.
enum class Plan { kUnset, kNone, kScript, kNoBuild, kNoScript };
Plan gPlan = Plan::kUnset;

Plan Prepare() {
  char build[256] = {};
  if (YLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof(build), 0) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to get build number");
    return Plan::kNoBuild;
  }
  if (strtol(build, nullptr, 10) > kLastBuildToDump) return Plan::kNone;
  return WriteScript() ? Plan::kScript : Plan::kNoScript;
}

// Root made the script in sticky "/tmp": nobody else can have replaced it.
bool Run() {
  if (YLIBCOwnCheck(kScript, S_IFREG) != 1 ||
      YLIBCExec("/bin/sh", kScript, nullptr, nullptr, nullptr) != 0) {
    LogDumpFailure();
    return false;
  }
  return true;
}

}  // namespace

extern "C" int UPDTPrepareDatabaseDump(void) {
  gPlan = Prepare();
  // Without its script the dump cannot run: the update stops here, before
  // it has changed anything, rather than lose the databases.
  return gPlan == Plan::kNoScript ? -1 : 0;
}

extern "C" void UPDTDumpDatabase(void) {
  if (gPlan == Plan::kUnset) gPlan = Prepare();
  bool ok = gPlan == Plan::kNone || (gPlan == Plan::kScript && Run());
  UPDTDropDatabaseDump();
  if (!ok) ZEM_LOG(LOG_ERR, "Failed to dump pgsql database.");
}

extern "C" void UPDTDropDatabaseDump(void) {
  gPlan = Plan::kUnset;
  unlink(kScript);
}
