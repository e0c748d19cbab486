// The version hooks: two constant tables, the rule that selects an entry for
// the installed build, and the child process each action runs in, so that an
// action cannot touch the updater's own memory.

#include "updater_hook.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ylibc_file.h"
#include "ylibc_proc.h"
#include "zem_log.h"

namespace {

const char kVersionFile[] = "/etc.defaults/VERSION";

const UPDT_HOOK kPreHooks[] = {
    {0, UPDTHookNoopPre, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

const UPDT_HOOK kPostHooks[] = {
    {0, UPDTHookNoopPost, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

// The installed build; 0 when it cannot be read, which every entry accepts.
unsigned int InstalledBuild() {
  char text[16] = {};
  if (YLIBCFileGetKeyValue(kVersionFile, "buildnumber", text, sizeof(text), 0) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to get buildnum from %s", kVersionFile);
    text[0] = '\0';
  }
  return static_cast<unsigned int>(strtol(text, nullptr, 10));
}

int RunPreHooks(unsigned int build) {
  for (const UPDT_HOOK *entry = kPreHooks; entry->action != nullptr; ++entry) {
    int r = UPDTHookExecute(entry, build);
    if (r != 0 && entry->type == HOOK_TYPE_HARD) {
      ZEM_LOG(LOG_ERR, "upgrade flow is interruptted by hard type pre-hook, err=%d", r);
      return r;
    }
  }
  return 0;
}

int RunPostHooks(unsigned int build) {
  for (const UPDT_HOOK *entry = kPostHooks; entry->action != nullptr; ++entry) {
    int r = UPDTHookExecute(entry, build);
    if (r != 0) {
      ZEM_LOG(LOG_ERR, "post-hook of version %d failed, err=%d", static_cast<int>(entry->version),
              r);
    }
  }
  return 0;
}

}  // namespace

extern "C" int UPDTHookNoopPre(void) { return 0; }
extern "C" int UPDTHookNoopPost(void) { return 0; }

extern "C" int UPDTRunHooks(int pre) {
  unsigned int build = InstalledBuild();
  return pre == 1 ? RunPreHooks(build) : RunPostHooks(build);
}

extern "C" int UPDTHookExecute(const UPDT_HOOK *entry, unsigned int build) {
  if (entry == nullptr) {
    ZEM_LOG(LOG_ERR, "bad parameter");
    return -1;
  }
  if (entry->version != 0) {
    if (entry->version < build) return 0;
    ZEM_LOG(LOG_ERR, "execute hook action for version: %d", static_cast<int>(entry->version));
  }
  int r = UPDTHookRunAction(entry->action);
  if (r != 0) {
    ZEM_LOG(LOG_ERR, "failed to execute action: %d", static_cast<int>(entry->version));
  }
  return r;
}

extern "C" int UPDTHookRunAction(UPDT_HOOK_ACTION action) {
  if (action == nullptr) {
    ZEM_LOG(LOG_ERR, "bad parameter");
    return -1;
  }
  int pid = YLIBCProcFork();
  if (pid == -1) {
    ZEM_LOG(LOG_ERR, "fork failed");
    return -1;
  }
  if (pid == 0) _exit(action());
  // Only the exit-code byte counts, as for every command the updater runs.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WEXITSTATUS(status);
}
