// Whether the host is ready for an update of this guest. Old guests leave
// the decision to the preparation tool; newer ones ask the host's operating
// system version and its virtualization package version themselves and
// compare them with the minimum of the edition. The updater carries this
// module compiled in, libguestident exports it.
#include <json-c/json.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bounded_text.h"
#include "guestident.h"
#include "no_throw.h"
#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_list.h"
#include "ylibc_probe.h"
#include "ylibc_proc_bounded.h"
#include "zem_log.h"

namespace {

constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr char kPrepareTool[] = "/usr/zarn/bin/zarnorvaupgradeprepare";
constexpr char kOrvaTool[] = "/usr/zarn/bin/zarnorvatool";
constexpr char kVersionSeparators[] = ".-_";

constexpr int kReady = 0;
constexpr int kHostTooOld = 1;
constexpr int kCheckFailed = 2;
constexpr int kPackageTooOld = 3;
constexpr int kNoGuestBuild = -1;

// Guests up to this build leave the decision to the preparation tool.
constexpr long kLastPrepareToolBuild = 7279;
constexpr int kBuildTextSize = 64;
constexpr int kPackageVersionSize = 32;
constexpr int kVersionListSize = 32;
// A tool's answer is one short JSON line; a longer one is cut and then fails
// to parse.
constexpr int kAnswerLineSize = 4096;
// The tools reach the host over the channel, whose own wait for an answer
// is 10 s. A version query is one question: twice that wait leaves room for
// a slow start on a loaded guest. The preparation asks the host to get
// ready for the update, work on the host's side, and gets a minute. A tool
// still running then has hung, and the pre-update check must not hang with
// it: it counts as a tool that could not be started.
constexpr int kVersionToolTimeoutMs = 20000;
constexpr int kPrepareToolTimeoutMs = 60000;

struct HostMinimum {
  int build;
  int smallfix;
  const char *package;
};

HostMinimum EditionMinimum() {
  if (YLIBCIsTESK()) return {1, 0, "1.0.0-0001"};
  return {7267, 0, "1.2.0-7405"};
}

struct JsonRelease {
  void operator()(json_object *obj) const { json_object_put(obj); }
};
using JsonPtr = std::unique_ptr<json_object, JsonRelease>;

// A string list released with its scope; the core library may move it while
// it grows, so it is handed on by address.
struct OwnedList {
  YLIBSZLIST *list = YLIBCSzListAlloc(kVersionListSize);
  ~OwnedList() {
    if (list != nullptr) YLIBCSzListFree(list);
  }
};

// The guest's build number, or 0 after logging why there is none.
long GuestBuildNumber() {
  char text[kBuildTextSize] = {0};
  if (YLIBCFileGetKeyValue(kVersionFile, "buildnumber", text, sizeof text, 0) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to get buildnumber");
    return 0;
  }
  long build = strtol(text, nullptr, 10);
  if (build <= 0) {
    ZEM_LOG(LOG_ERR, "Invalid buildnum %s", text);
    return 0;
  }
  return build;
}

bool FormatNumber(char *buf, size_t size, int number) {
  int n = snprintf(buf, size, "%d", number);
  return n >= 0 && static_cast<size_t>(n) < size;
}

int RunPrepareTool(const HostMinimum &minimum) {
  char build[16];
  char smallfix[16];
  if (!FormatNumber(build, sizeof build, minimum.build) ||
      !FormatNumber(smallfix, sizeof smallfix, minimum.smallfix)) {
    ZEM_LOG(LOG_ERR, "ORVA upgrade prepare failed");
    return kCheckFailed;
  }
  int rc = YLIBCExecBounded(kPrepareToolTimeoutMs, kPrepareTool, build, smallfix, nullptr, nullptr);
  if (rc == -1) {
    ZEM_LOG(LOG_ERR, "Host version not compatible");
    return kHostTooOld;
  }
  if (rc != 0) {
    ZEM_LOG(LOG_ERR, "ORVA upgrade prepare failed[%d]", rc);
    return kCheckFailed;
  }
  return kReady;
}

// One answer of the host tool: its first output line, whether it wrote
// any, and its wait status.
struct ToolAnswer {
  char line[kAnswerLineSize] = {0};
  bool hasLine = false;
  int status = -1;
};

// Runs the tool with option to its end; false, logged, when it could not be
// started or had to be stopped.
bool AskOrvaTool(const char *option, ToolAnswer *answer) {
  int hasLine = 0;
  answer->status = YLIBCPopenLineBounded(kVersionToolTimeoutMs, answer->line, sizeof answer->line,
                                         &hasLine, kOrvaTool, option, static_cast<char *>(nullptr));
  answer->hasLine = hasLine != 0;
  if (answer->status < 0) {
    ZEM_LOG(LOG_ERR, "Failed to get host version, zarnerr=[0x%04X]", YLIBCErrGet());
    return false;
  }
  if (!answer->hasLine) ZEM_LOG(LOG_ERR, "Failed to readline, errno=%m");
  return true;
}

JsonPtr ParseAnswer(const char *line) {
  JsonPtr root(json_tokener_parse(line));
  if (!root) ZEM_LOG(LOG_ERR, "Failed to parse json %s", LogSafe(line).c_str());
  return root;
}

// The member of root when it has the type, else NULL.
json_object *MemberOfType(json_object *root, const char *name, json_type type) {
  json_object *member = nullptr;
  if (!json_object_object_get_ex(root, name, &member) || !json_object_is_type(member, type)) {
    return nullptr;
  }
  return member;
}

int JudgeHostOs(const char *line, const HostMinimum &minimum) {
  JsonPtr root = ParseAnswer(line);
  if (!root) return kCheckFailed;
  json_object *build = MemberOfType(root.get(), "buildnumber", json_type_int);
  json_object *smallfix = MemberOfType(root.get(), "smallfixnumber", json_type_int);
  if (build == nullptr || smallfix == nullptr) {
    ZEM_LOG(LOG_ERR, "Json format error %s", LogSafe(line).c_str());
    return kCheckFailed;
  }
  int hostBuild = json_object_get_int(build);
  int hostSmallfix = json_object_get_int(smallfix);
  if (hostBuild < minimum.build || (hostBuild == minimum.build && hostSmallfix < minimum.smallfix)) {
    ZEM_LOG(LOG_ERR, "host zem version not compatible [%d,%d,%d,%d]", hostBuild, hostSmallfix,
            minimum.build, minimum.smallfix);
    return kHostTooOld;
  }
  return kReady;
}

int CheckHostOs(const HostMinimum &minimum) {
  ToolAnswer answer;
  if (!AskOrvaTool("--host-zem-version-get", &answer) || !answer.hasLine) return kCheckFailed;
  return NoThrow([&] { return JudgeHostOs(answer.line, minimum); }, kCheckFailed);
}

long ItemValue(YLIBSZLIST *list, int i) {
  return i < list->nItem ? strtol(YLIBCSzListGet(list, i), nullptr, 10) : 0;
}

// Item by item, a missing item counting as 0: the first difference decides.
int ComparePackageVersions(YLIBSZLIST *host, YLIBSZLIST *minimum) {
  int items = std::max(host->nItem, minimum->nItem);
  for (int i = 0; i < items; ++i) {
    long hostValue = ItemValue(host, i);
    long minimumValue = ItemValue(minimum, i);
    if (hostValue < minimumValue) return kPackageTooOld;
    if (hostValue > minimumValue) return kReady;
  }
  return kReady;
}

int JudgePackage(const char *line, const HostMinimum &minimum, OwnedList &hostItems,
                 OwnedList &minimumItems) {
  JsonPtr root = ParseAnswer(line);
  if (!root) return kCheckFailed;
  json_object *member = MemberOfType(root.get(), "version", json_type_string);
  if (member == nullptr) {
    ZEM_LOG(LOG_ERR, "Json format error %s", LogSafe(line).c_str());
    return kCheckFailed;
  }
  char version[kPackageVersionSize];
  snprintf(version, sizeof version, "%s", json_object_get_string(member));
  if (YLIBCStrTok(version, kVersionSeparators, &hostItems.list) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to tokenize old package version");
    return kCheckFailed;
  }
  if (YLIBCStrTok(minimum.package, kVersionSeparators, &minimumItems.list) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to tokenize");
    return kCheckFailed;
  }
  if (hostItems.list->nItem < 3) {
    ZEM_LOG(LOG_ERR, "Invalid old version %s", LogSafe(version).c_str());
    return kCheckFailed;
  }
  if (minimumItems.list->nItem < 4) {
    ZEM_LOG(LOG_ERR, "Invalid new version %s", minimum.package);
    return kCheckFailed;
  }
  return ComparePackageVersions(hostItems.list, minimumItems.list);
}

// A package query without an answer: the tool says "too old" by exiting 1.
int NoPackageAnswer(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
    ZEM_LOG(LOG_ERR, "Package version is too old");
    return kPackageTooOld;
  }
  ZEM_LOG(LOG_ERR, "Failed to pclose [%d]", status);
  return kCheckFailed;
}

int CheckPackage(const HostMinimum &minimum) {
  OwnedList hostItems;
  OwnedList minimumItems;
  if (hostItems.list == nullptr || minimumItems.list == nullptr) {
    ZEM_LOG(LOG_ERR, "Failed to alloc list");
    return kNoGuestBuild;
  }
  ToolAnswer answer;
  if (!AskOrvaTool("--host-virtualization-package-version-get", &answer)) return kCheckFailed;
  if (!answer.hasLine) return NoPackageAnswer(answer.status);
  return NoThrow([&] { return JudgePackage(answer.line, minimum, hostItems, minimumItems); },
                 kCheckFailed);
}

int UpgradePrepare() {
  ZEM_LOG(LOG_ERR, "ORVA upgrade preparing...");
  long build = GuestBuildNumber();
  if (build <= 0) {
    ZEM_LOG(LOG_ERR, "Failed to get buildnumber");
    return kNoGuestBuild;
  }
  HostMinimum minimum = EditionMinimum();
  if (build <= kLastPrepareToolBuild) return RunPrepareTool(minimum);
  int result = CheckHostOs(minimum);
  if (result != kReady) {
    ZEM_LOG(LOG_ERR, "Check ZEM version fail [%d]", result);
    return result;
  }
  result = CheckPackage(minimum);
  if (result != kReady) ZEM_LOG(LOG_ERR, "Check package version fail [%d]", result);
  return result;
}

}  // namespace

extern "C" GUESTINFO_API int ORVAUpgradePrepareCallByUpdater(void) {
  int result = NoThrow(UpgradePrepare, kCheckFailed);
  ZEM_LOG(LOG_ERR, "ORVA upgrade prepare result[%d]", result);
  return result;
}
