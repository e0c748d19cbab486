// Reading the version records of an installed system and of the update
// package from their key="value" files.
//
// Every value is read into a zeroed buffer sized for it, so a value that does
// not fit is a read error rather than a cut text, and a path that would not
// fit its buffer is never read at all: a cut path names another file.

#include "updater_util.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guestident.h"
#include "updater.h"
#include "updater_err_log.h"
#include "updater_path.h"
#include "updater_settings.h"
#include "updater_version.h"
#include "ylibc_error.h"
#include "ylibc_file.h"
#include "ylibc_fs_info.h"
#include "ylibc_list.h"
#include "ylibc_own.h"
#include "ylibc_probe.h"
#include "ylibc_servicecfg.h"
#include "ylibc_volume.h"
#include "zarn_disk.h"
#include "zem_log.h"

namespace {

const char kSysInfoConf[] = "/etc.defaults/zarninfo.conf";
const char kSysVersion[] = "/etc.defaults/VERSION";
const char kPatchVersion[] = "VERSION";

using Path = updater_path::Path<512>;

// The texts of a VERSION file, each in the buffer that bounds it.
struct VersionTexts {
  char major[5] = {};
  char minor[5] = {};
  char phase[17] = {};
  char product[33] = {};
  char build[9] = {};
};

struct KeyRead {
  const char *key;
  char *buf;
  int size;
  const char *failure;  // log line; may name the file's path with one "%s"
  bool optional;        // only a read error is logged, and reading goes on
};

int ReadValue(const Path &path, const char *key, char *buf, int size) {
  return YLIBCFileGetKeyValue(path.ForReading(), key, buf, size, 0);
}

void LogFailure(const char *format, const Path &path) {
  char line[1024];
  snprintf(line, sizeof(line), format, path.text);
  ZEM_LOG(LOG_ERR, "%s", line);
}

// Reads the keys in order and stops at the first that a record needs and
// cannot have. An optional key left unread keeps an empty text.
template <size_t N>
bool ReadKeys(const Path &path, const KeyRead (&reads)[N]) {
  for (const KeyRead &r : reads) {
    int result = ReadValue(path, r.key, r.buf, r.size);
    if (r.optional) {
      if (result < 0) {
        LogFailure(r.failure, path);
        r.buf[0] = '\0';
      }
      continue;
    }
    if (result <= 0) {
      LogFailure(r.failure, path);
      return false;
    }
  }
  return true;
}

// Numbers are read as strtol reads them. A number the version gate compares
// must fit its field: kept whole it could not be compared, cut to its low
// bits it would pass for another (4294974617 for 7321). It makes the record
// invalid instead.
bool ToInt64(const char *text, int64_t *value) {
  errno = 0;
  long long v = strtoll(text, nullptr, 10);
  *value = v;
  return errno != ERANGE;
}

bool ToInt32(const char *text, int32_t *value) {
  int64_t v = 0;
  bool fits = ToInt64(text, &v) && v >= INT32_MIN && v <= INT32_MAX;
  *value = fits ? static_cast<int32_t>(v) : 0;
  return fits;
}

// The build phase is only shown, never compared: a wide one keeps its low
// 32 bits, as older readers of the record have always taken it.
int32_t LowBits(const char *text) {
  int64_t v = 0;
  ToInt64(text, &v);
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// major * 100 + the remainder of minor, worked out wide: a major that takes
// it out of 32 bits makes the record invalid, never a wrapped code.
bool VersionCode(int32_t major, int32_t minor, int32_t *code) {
  int64_t v = static_cast<int64_t>(major) * 100 + minor % 100;
  *code = v >= INT32_MIN && v <= INT32_MAX ? static_cast<int32_t>(v) : 0;
  return v >= INT32_MIN && v <= INT32_MAX;
}

bool IsValid(int32_t build, int32_t code) { return build != 0 && code > 99; }

// The numbers both records carry, from the texts of their VERSION file;
// false when one that the version gate compares is out of range.
template <typename Record>
bool FillNumbers(Record *info, const VersionTexts &t) {
  bool fit = ToInt32(t.major, &info->major);
  fit = ToInt32(t.minor, &info->minor) && fit;
  info->buildphase = LowBits(t.phase);
  fit = ToInt32(t.build, &info->build) && fit;
  return VersionCode(info->major, info->minor, &info->code) && fit;
}

// An extract size is the room the update asks for: one beyond 64 bits cannot
// be asked for, and a negative one would lower that need below what
// unpacking takes.
bool ToSize(const char *text, int64_t *size) { return ToInt64(text, size) && *size >= 0; }

template <size_t N>
void CopyText(char (&field)[N], const char *text) {
  snprintf(field, N, "%s", text);
}

}  // namespace

extern "C" int UPDTGetSysInfo(const char *root, UPDT_SYS_INFO *info, int *err) {
  if (info == nullptr || err == nullptr || root == nullptr) {
    ZEM_LOG(LOG_ERR, "bad parameters");
    return -1;
  }
  Path conf(root, kSysInfoConf, 128);
  char unique[129] = {};
  if (ReadValue(conf, "unique", unique, sizeof(unique)) <= 0) {
    ZEM_LOG(LOG_ERR, "fail to read company in %s", conf.text);
    *err = UPDT_EXIT_SYS_UNIQUE;
    return -1;
  }
  char osName[9] = {};
  if (ReadValue(conf, "os_name", osName, sizeof(osName)) <= 0) CopyText(osName, "ZEM");

  Path version(root, kSysVersion, 128);
  VersionTexts t;
  const KeyRead reads[] = {
      {"majorversion", t.major, sizeof(t.major), "fail to read major version in %s", false},
      {"minorversion", t.minor, sizeof(t.minor), "fail to read minor version in %s", false},
      {"buildphase", t.phase, sizeof(t.phase), "fail to read buildphase in %s", false},
      {"productversion", t.product, sizeof(t.product), "fail to read porduct version in %s", true},
      {"buildnumber", t.build, sizeof(t.build), "fail to read buildnumber in %s", false},
  };
  if (!ReadKeys(version, reads)) {
    *err = UPDT_EXIT_SYS_VERSION;
    return -1;
  }

  bool fit = FillNumbers(info, t);
  CopyText(info->unique, unique);
  CopyText(info->os_name, osName);
  CopyText(info->productversion, t.product);
  if (fit && IsValid(info->build, info->code)) return 0;
  ZEM_LOG(LOG_ERR, "bad buildnumber or version of system in [%s]: %s, %s, %s", root, t.build,
          t.major, t.minor);
  *err = UPDT_EXIT_SYS_VERSION;
  return -1;
}

extern "C" int UPDTGetPatchInfo(const char *dir, UPDT_PATCH_INFO *info, int *err) {
  if (info == nullptr || err == nullptr || dir == nullptr) {
    ZEM_LOG(LOG_ERR, "bad parameters");
    return -1;
  }
  // This run's package is read in the folder the run entered.
  char entered[64];
  Path shown(dir, kPatchVersion, 512), version(UPDTPackageDirFor(dir, entered, sizeof entered),
                                                kPatchVersion, 512);
  struct stat st;
  if (shown.cut || version.cut || stat(version.text, &st) != 0 || st.st_size == 0 ||
      (st.st_mode & (S_IFMT | S_IRUSR)) != (S_IFREG | S_IRUSR)) {
    ZEM_LOG(LOG_ERR, "the file [%s]", shown.text);
    *err = UPDT_EXIT_PATCH_VERSION;
    return -1;
  }
  char unique[129] = {};
  if (ReadValue(version, "unique", unique, sizeof(unique)) <= 0) {
    *err = UPDT_EXIT_PATCH_UNIQUE;
    return -1;
  }

  VersionTexts t;
  char sizes[4][128] = {};
  const KeyRead reads[] = {
      {"majorversion", t.major, sizeof(t.major), "Fail to read new major version", false},
      {"minorversion", t.minor, sizeof(t.minor), "Fail to read new minor version", false},
      {"buildphase", t.phase, sizeof(t.phase), "Fail to read new build phase", false},
      {"productversion", t.product, sizeof(t.product), "Fail to read new product version", true},
      {"buildnumber", t.build, sizeof(t.build), "Fail to read new build number", false},
      {"extractsize", sizes[0], sizeof(sizes[0]), "Fail to get patch size", false},
      {"packageextractsize", sizes[1], sizeof(sizes[1]), "Fail to get package size", false},
      {"indexdbextractsize", sizes[2], sizeof(sizes[2]), "Fail to get indexdb size", false},
      {"zarnhdpackimgextractsize", sizes[3], sizeof(sizes[3]), "Fail to get zarnhdpack size",
       false},
  };
  if (!ReadKeys(version, reads)) {
    *err = UPDT_EXIT_PATCH_VERSION;
    return -1;
  }

  CopyText(info->unique, unique);
  CopyText(info->productversion, t.product);
  bool fit = FillNumbers(info, t);
  bool sized = ToSize(sizes[0], &info->extractsize);
  sized = ToSize(sizes[1], &info->packageextractsize) && sized;
  sized = ToSize(sizes[2], &info->indexdbextractsize) && sized;
  sized = ToSize(sizes[3], &info->zarnhdpackimgextractsize) && sized;
  if (!sized) {
    ZEM_LOG(LOG_ERR, "bad extract size of patch in [%s]: %s, %s, %s, %s", shown.text, sizes[0],
            sizes[1], sizes[2], sizes[3]);
    *err = UPDT_EXIT_PATCH_VERSION;
    return -1;
  }
  if (fit && IsValid(info->build, info->code)) return 0;
  ZEM_LOG(LOG_ERR, "bad buildnumber or version of patch in [%s]: %s, %s, %s", shown.text,
          t.build, t.major, t.minor);
  *err = UPDT_EXIT_PATCH_VERSION;
  return -1;
}

// The pre-update check. It answers in the exit code and in the result file,
// whose texts come from the strings file of the package in the user's
// language. Hard conditions block the update ("no"), soft ones only inform
// ("yes").
namespace {

const char kReasonFile[] = "/tmp/customized_reason";
const char kStringsFormat[] = "%s/texts/%s/strings";

constexpr int32_t kOldestUpdatableBuild = 7320;  // this build and older are too old
constexpr int32_t kLdapCheckBuild = 15016;
constexpr uint64_t kLunVolumeFullBytes = 104857600;

struct Package {
  const char *id;
  const char *displayName;
};

const Package kIncompatiblePackages[] = {
    {"Tirvalo", "Tirvalo"},
    {"Quendo Stream Host", "Quendo"},
    {"Braskel", "Braskel"},
};

const Package kNeverSupportedPackages[] = {
    {"Olvenir", "Olvenir"},         {"Dunmarch", "Dunmarch"},
    {"SelvinArc", "Selvin Arc"},    {"KestaLine", "Kesta Line"},
    {"GravenWard", "Graven Ward"},
};

using Text = char[512];        // a localized text, or a LUN or LDAP fragment
using LongText = char[4096];   // a reason

// The texts shown to the user have fixed limits; a longer one is cut there.
__attribute__((format(printf, 3, 4))) void Compose(char *out, size_t size, const char *format,
                                                   ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(out, size, format, args);
  va_end(args);
}

struct Copy {
  char *text = nullptr;
  ~Copy() { free(text); }
};

struct List {
  YLIBSZLIST *list = nullptr;
  ~List() {
    if (list != nullptr) YLIBCSzListFree(list);
  }
};

// A copy of the updater path and its folder (the package folder).
bool PackageDir(Copy *copy, const char **dir) {
  copy->text = strdup(gUpdtSettings.szUpdaterPath);
  if (copy->text == nullptr) {
    ZEM_LOG(LOG_ERR, "Failed to strdup, err=%m");
    return false;
  }
  *dir = dirname(copy->text);
  return true;
}

// A missing key, or a value longer than the text holds, leaves it empty.
void ReadText(const char *strings, const char *key, Text &text) {
  if (YLIBCFileGetKeyValue(strings, key, text, sizeof(Text), 0) <= 0) {
    UPDT_LOG_WITH_ERROR("Failed to find key ");
    text[0] = '\0';
  }
}

// The result file lies in "/tmp", where anyone may make a file at its name
// once the run has removed it: the key writer would keep that file's owner,
// and with it the user's hold on the answer. Before its first line of a run
// the file is made afresh as root's own (what stands there is removed), so
// the answer is root's alone; a run that writes nothing leaves none.
bool gResultMade = false;

int WriteResult(const char *key, const char *value) {
  if (!gResultMade) {
    int fd = YLIBCOwnFileCreate(kReasonFile, O_WRONLY, 0644);
    if (fd < 0) return -1;
    close(fd);
    gResultMade = true;
  }
  return YLIBCFileSetKeyValue(kReasonFile, key, value, nullptr);
}

void SetResult(const char *key, const char *value) {
  if (WriteResult(key, value) < 0) {
    UPDT_LOG_WITH_ERROR("Failed to set key value ");
  }
}

void Block(const char *reason) {
  SetResult("can_continue", "no");
  SetResult("reason", reason);
}

// The strings file is the package's, so its text is never used as a format:
// the first "%s" takes arg, "%%" is a percent sign, anything else stays as
// it is. The result is cut to what out holds.
void FormatOneArgument(const char *text, const char *arg, LongText &out) {
  std::string result;
  bool argUsed = false;
  for (const char *p = text; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      result += '%';
      ++p;
    } else if (p[0] == '%' && p[1] == 's' && !argUsed) {
      result += arg;
      argUsed = true;
      ++p;
    } else {
      result += *p;
    }
  }
  CopyText(out, result.c_str());
}

// 0 when the installed system is new enough, else the exit code.
int CheckInstalledVersion(const char *strings) {
  UPDT_SYS_INFO sys;
  int err = 0;
  if (UPDTGetSysInfo("/", &sys, &err) != 0) {
    ZEM_LOG(LOG_ERR, "Failed to get system info, errorNum = %d", err);
    ZEM_LOG(LOG_ERR, "Failed to parse version to update");
    return UPDT_EXIT_PRECHECK_REASON;
  }
  if (sys.build > kOldestUpdatableBuild) return 0;
  ZEM_LOG(LOG_ERR, "orgZEMVersion=%d", sys.code);
  Text format;
  ReadText(strings, "not_enough_version", format);
  char nameAndVersion[128];
  Compose(nameAndVersion, sizeof(nameAndVersion), "%s %s", sys.os_name, UPDTIntermediateRelease(&sys));
  LongText reason;
  FormatOneArgument(format, nameAndVersion, reason);
  WriteResult("can_continue", "no");  // the reason says it all
  SetResult("reason", reason);
  if (reason[0] == '\0') return 0;
  ZEM_LOG(LOG_ERR, "Version not enough");
  return UPDT_EXIT_PRECHECK_REASON;
}

// The read-write mount points under "/volume", in mount-table order.
bool VolumeMounts(List *mounts) {
  mounts->list = YLIBCSzListAlloc(1024);
  if (mounts->list == nullptr) {
    UPDT_LOG_WITH_ERROR("Failed to allocate memory for list. ");
    return false;
  }
  FS_PATH_FILTER filter = {"/volume", FS_PATH_FILTER_RW};
  if (ZARNFSPathEnum(&filter, &mounts->list) < 0) {
    UPDT_LOG_WITH_ERROR("Failed to enumerate file system path. ");
    return false;
  }
  return true;
}

enum class Lun { kNone, kBlocking, kFailed };

// A LUN configuration with at least one LUN section on a nearly full volume.
Lun LunBlocks(const char *mount) {
  if (ZARNFSGetFSAvailSize(mount) > kLunVolumeFullBytes) return Lun::kNone;
  for (const char *format : {"%s/@iSCSITrg/iscsi_lun.conf", "%s/@iSCSI/LUN/iscsi_lun.conf"}) {
    char conf[1024];
    if (snprintf(conf, sizeof(conf), format, mount) >= static_cast<int>(sizeof(conf))) continue;
    if (YLIBCFileExist(conf) != 1) continue;
    List sections;
    sections.list = YLIBCSzListAlloc(1024);
    if (sections.list == nullptr) {
      UPDT_LOG_WITH_ERROR("Failed to allocate memory for list. ");
      return Lun::kFailed;
    }
    if (YLIBCFileEnumSection(conf, &sections.list) > 0) return Lun::kBlocking;
  }
  return Lun::kNone;
}

// 0 when no volume that holds LUNs is full, else the exit code.
int CheckLunVolumes(const char *strings) {
  List mounts;
  bool ok = VolumeMounts(&mounts);
  for (int i = 0; ok && i < mounts.list->nItem; ++i) {
    const char *mount = YLIBCSzListGet(mounts.list, i);
    Lun lun = LunBlocks(mount);
    if (lun == Lun::kNone) continue;
    if (lun == Lun::kBlocking) {
      ZEM_LOG(LOG_ERR, "Out of free space for iSCSI LUN updater. root path: %s", mount);
      Text desc, reason;
      ReadText(strings, "full_volume_desc", desc);
      Compose(reason, sizeof(reason), "%s<br>[%s]", desc, mount);
      Block(reason);
    }
    ok = false;
  }
  if (ok) return 0;
  ZEM_LOG(LOG_ERR, "Failed to pass free volume space hard check for iSCSI LUN updater.");
  return UPDT_EXIT_PRECHECK_REASON;
}

// 0 unless an HA node of an old build runs the LDAP server.
int CheckLdapServer(const char *strings) {
  if (!ZARNHAIsRunning()) return 0;
  UPDT_SYS_INFO sys;
  int err = 0;
  if (UPDTGetSysInfo("/", &sys, &err) != 0) {
    ZEM_LOG(LOG_ERR, "Failed to get system info, errorNum = %d", err);
  } else if (sys.build > kLdapCheckBuild || !YLIBServiceIsEnabled("ldap-server")) {
    return 0;
  } else {
    Text desc, reason;
    ReadText(strings, "ldap_with_qorv_desc", desc);
    Compose(reason, sizeof(reason), "%s<br>", desc);
    Block(reason);
  }
  ZEM_LOG(LOG_ERR, "Failed to check ldap server enable state.");
  return UPDT_EXIT_PRECHECK_REASON;
}

// Pushes the list item of every enabled package of the table.
template <size_t N>
void EnabledPackages(const Package (&table)[N], List *items) {
  for (const Package &package : table) {
    char enabled[512];
    if (snprintf(enabled, sizeof(enabled), "/var/packages/%s/enabled", package.id) >=
            static_cast<int>(sizeof(enabled)) ||
        YLIBCFileExist(enabled) != 1) {
      continue;
    }
    char item[1024];
    Compose(item, sizeof(item), "<li style=\"list-style-position: inside;\">%s</li>",
             package.displayName);
    if (YLIBCSzListPush(&items->list, item) < 0) ZEM_LOG(LOG_ERR, "Failed to append %s to list", item);
  }
}

void JoinItems(const List &items, const char *failure, char (&joined)[2048]) {
  if (YLIBCSzListDump2Str(items.list, "", joined, sizeof(joined)) < 0) {
    ZEM_LOG(LOG_ERR, "%s", failure);
    joined[0] = '\0';
  }
}

// The headings and items of the enabled listed packages; empty without any.
void PackageListFragment(const char *strings, const List &incompatible, const List &never,
                         LongText &fragment) {
  fragment[0] = '\0';
  if (incompatible.list->nItem == 0 && never.list->nItem == 0) return;
  Text incompatibleDesc, neverDesc;
  ReadText(strings, "incompatible_desc", incompatibleDesc);
  ReadText(strings, "never_support_desc", neverDesc);
  char incompatibleItems[2048], neverItems[2048];
  JoinItems(incompatible, "Failed to dump incompatible list to string", incompatibleItems);
  JoinItems(never, "Failed to dump never_support list to string", neverItems);
  if (incompatible.list->nItem != 0 && never.list->nItem != 0) {
    Compose(fragment, sizeof(LongText), "%s%s<br>%s%s<br>", incompatibleDesc, incompatibleItems,
             neverDesc, neverItems);
  } else if (incompatible.list->nItem != 0) {
    Compose(fragment, sizeof(LongText), "%s%s<br>", incompatibleDesc, incompatibleItems);
  } else {
    Compose(fragment, sizeof(LongText), "%s%s<br>", neverDesc, neverItems);
  }
}

// Whether an internal volume has room for twice the unpacked packages. No
// volume at all, or external ones only, is no objection.
bool CheckPackageSizeFullVolume(int64_t packageKiB) {
  static const char kFn[] = "CheckPackageSizeFullVolume";
  const int64_t need = packageKiB > INT64_MAX / 2 ? INT64_MAX : 2 * packageKiB;
  List mounts;
  bool room = false;
  if (mounts.list = YLIBCSzListAlloc(1024); mounts.list != nullptr) {
    FS_PATH_FILTER filter = {"/volume", FS_PATH_FILTER_RW};
    if (ZARNFSPathEnum(&filter, &mounts.list) < 0) {
      ZEM_LOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", YLIBCErrGet());
    } else {
      int external = 0;
      for (int i = 0; i < mounts.list->nItem && !room; ++i) {
        const char *mount = YLIBCSzListGet(mounts.list, i);
        VOLUME_PATH_NUM volume;
        if (ZARNVolumePathParse(mount, &volume) != 1 || volume.type != VOLUME_PATH_INTERNAL) {
          ++external;
          continue;
        }
        room = static_cast<int64_t>(ZARNFSGetFSAvailSize(mount) >> 10) > need;
      }
      int count = mounts.list->nItem;
      if (external < count) {
        ZEM_LOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", kFn, count,
                external);
      } else {
        room = true;
      }
    }
  }
  ZEM_LOG(LOG_ERR, "%s, err=%d", kFn, room ? 0 : -1);
  return room;
}

int SoftCheckFailed() {
  ZEM_LOG(LOG_ERR, "soft check failed");
  return UPDT_EXIT_PRECHECK_REASON;
}

// Texts that only inform: the user may go on. 0 when there is nothing to say.
int CheckSoftConditions(const char *strings) {
  List incompatible, never;
  incompatible.list = YLIBCSzListAlloc(512);
  never.list = YLIBCSzListAlloc(512);
  if (incompatible.list == nullptr || never.list == nullptr) {
    ZEM_LOG(LOG_ERR, "Failed to allocate list");
    return SoftCheckFailed();
  }
  EnabledPackages(kIncompatiblePackages, &incompatible);
  EnabledPackages(kNeverSupportedPackages, &never);
  LongText packageList;
  PackageListFragment(strings, incompatible, never, packageList);

  Copy copy;
  const char *dir = nullptr;
  if (!PackageDir(&copy, &dir)) return SoftCheckFailed();
  UPDT_PATCH_INFO patch;
  int err = 0;
  if (UPDTGetPatchInfo(dir, &patch, &err) != 0) {
    ZEM_LOG(LOG_ERR, "Failed to get patch info, errorNum = %d", err);
    return SoftCheckFailed();
  }
  LongText noRoom = "";
  if (!CheckPackageSizeFullVolume(patch.packageextractsize)) {
    Text desc;
    ReadText(strings, "full_volume_desc", desc);
    Compose(noRoom, sizeof(noRoom), "%s<br>", desc);
  }
  LongText reason;
  Compose(reason, sizeof(reason), "%s%s", packageList, noRoom);
  SetResult("can_continue", "yes");
  SetResult("reason", reason);
  if (reason[0] == '\0') return 0;
  ZEM_LOG(LOG_ERR, "Inform user or block update flow");
  return UPDT_EXIT_PRECHECK_REASON;
}

int HostCheck() {
  int result = ORVAUpgradePrepareCallByUpdater();
  if (result == 0) return 0;
  ZEM_LOG(LOG_ERR, "Host ZEM version or package version is not enough");
  if (result == 1) return UPDT_EXIT_PRECHECK_HOST_ZEM;
  if (result == 3) return UPDT_EXIT_PRECHECK_HOST_PACKAGE;
  return UPDT_EXIT_PRECHECK_HOST_FAILED;
}

}  // namespace

extern "C" int UPDTPreCheck(void) {
  // The passive node follows its partner's update.
  if (ZARNHAIsRunning() && !ZARNHAIsActive()) return 0;

  Copy copy;
  const char *dir = nullptr;
  if (!PackageDir(&copy, &dir)) return UPDT_EXIT_PRECHECK_REASON;
  char strings[1024];
  bool cut = snprintf(strings, sizeof(strings), kStringsFormat, dir, gUpdtSettings.szLanguage) >=
             static_cast<int>(sizeof(strings));
  unlink(kReasonFile);
  gResultMade = false;
  if (cut || YLIBCFileExist(strings) != 1) {
    UPDT_LOG_WITH_ERROR("Failed to get strings! %s", strings);
    return UPDT_EXIT_PRECHECK_REASON;
  }

  if (YLIBCIsOrva()) {
    if (int rc = HostCheck(); rc != 0) return rc;
  }
  for (int (*check)(const char *) :
       {CheckInstalledVersion, CheckLunVolumes, CheckLdapServer, CheckSoftConditions}) {
    if (int rc = check(strings); rc != 0) return rc;
  }
  return 0;
}
