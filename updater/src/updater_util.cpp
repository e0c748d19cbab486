// Reading the version records of an installed system and of the update
// package from their key="value" files.
//
// Every value is read into a zeroed buffer sized for it, so a value that does
// not fit is a read error rather than a cut text, and a path that would not
// fit its buffer is never read at all: a cut path names another file.

#include "updater_util.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "ylibc_file.h"
#include "zem_log.h"

namespace {

const char kSysInfoConf[] = "/etc.defaults/zarninfo.conf";
const char kSysVersion[] = "/etc.defaults/VERSION";
const char kPatchVersion[] = "VERSION";

// A joined path, or an empty one (which no read finds) when it was cut.
struct Path {
  char text[512] = {};
  Path(const char *dir, const char *name, size_t cbLimit) {
    int n = snprintf(text, sizeof(text), "%s/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= cbLimit) cut = true;
  }
  const char *ForReading() const { return cut ? "" : text; }
  bool cut = false;
};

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

int32_t ToInt32(const char *text) { return static_cast<int32_t>(strtol(text, nullptr, 10)); }
int64_t ToInt64(const char *text) { return static_cast<int64_t>(strtoll(text, nullptr, 10)); }
int32_t VersionCode(int32_t major, int32_t minor) { return major * 100 + minor % 100; }
bool IsValid(int32_t build, int32_t code) { return build != 0 && code > 99; }

// The numbers both records carry, from the texts of their VERSION file.
template <typename Record>
void FillNumbers(Record *info, const VersionTexts &t) {
  info->major = ToInt32(t.major);
  info->minor = ToInt32(t.minor);
  info->buildphase = ToInt32(t.phase);
  info->build = ToInt32(t.build);
  info->code = VersionCode(info->major, info->minor);
}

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
    *err = UPDT_ERR_SYS_UNIQUE;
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
    *err = UPDT_ERR_SYS_VERSION;
    return -1;
  }

  FillNumbers(info, t);
  CopyText(info->unique, unique);
  CopyText(info->os_name, osName);
  CopyText(info->productversion, t.product);
  if (IsValid(info->build, info->code)) return 0;
  ZEM_LOG(LOG_ERR, "bad buildnumber or version of system in [%s]: %s, %s, %s", root, t.build,
          t.major, t.minor);
  *err = UPDT_ERR_SYS_VERSION;
  return -1;
}

extern "C" int UPDTGetPatchInfo(const char *dir, UPDT_PATCH_INFO *info, int *err) {
  if (info == nullptr || err == nullptr || dir == nullptr) {
    ZEM_LOG(LOG_ERR, "bad parameters");
    return -1;
  }
  Path version(dir, kPatchVersion, 512);
  struct stat st;
  if (version.cut || stat(version.text, &st) != 0 || st.st_size == 0 ||
      (st.st_mode & (S_IFMT | S_IRUSR)) != (S_IFREG | S_IRUSR)) {
    ZEM_LOG(LOG_ERR, "the file [%s]", version.text);
    *err = UPDT_ERR_PATCH_VERSION;
    return -1;
  }
  char unique[129] = {};
  if (ReadValue(version, "unique", unique, sizeof(unique)) <= 0) {
    *err = UPDT_ERR_PATCH_UNIQUE;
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
    *err = UPDT_ERR_PATCH_VERSION;
    return -1;
  }

  CopyText(info->unique, unique);
  CopyText(info->productversion, t.product);
  FillNumbers(info, t);
  info->extractsize = ToInt64(sizes[0]);
  info->packageextractsize = ToInt64(sizes[1]);
  info->indexdbextractsize = ToInt64(sizes[2]);
  info->zarnhdpackimgextractsize = ToInt64(sizes[3]);
  if (IsValid(info->build, info->code)) return 0;
  ZEM_LOG(LOG_ERR, "bad buildnumber or version of patch in [%s]: %s, %s, %s", version.text,
          t.build, t.major, t.minor);
  *err = UPDT_ERR_PATCH_VERSION;
  return -1;
}
