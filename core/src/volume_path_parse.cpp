// Which volume holds a path: its kind and number, or the root folder of the
// volume, share or snapshot.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ylibc_error.h"
#include "ylibc_log.h"
#include "ylibc_volume.h"

namespace {

struct VolumePrefix {
  const char *prefix;
  int type;
  bool numbered;  // digits must follow, up to the end or the next "/"
};

// Longer prefixes first: every one of them begins with "/volume".
const VolumePrefix kPrefixes[] = {
    {"/volumeX", VOLUME_PATH_EXPANSION, true},    {"/volumeUSB", VOLUME_PATH_USB, false},
    {"/volumeSATA", VOLUME_PATH_SATA, false},     {"/volumeGluster", VOLUME_PATH_GLUSTER, false},
    {"/volume", VOLUME_PATH_INTERNAL, true},
};

bool DigitsToEnd(const char *text) {
  while (*text >= '0' && *text <= '9') ++text;
  return *text == '\0' || *text == '/';
}

}  // namespace

extern "C" ZARNCORE_API int ZARNVolumePathParse(const char *szPath, VOLUME_PATH_NUM *pVolume) {
  if (szPath == nullptr || pVolume == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  for (const VolumePrefix &p : kPrefixes) {
    size_t length = strlen(p.prefix);
    if (strncmp(szPath, p.prefix, length) != 0) continue;
    const char *rest = szPath + length;
    if (p.numbered && !DigitsToEnd(rest)) break;
    pVolume->num = static_cast<int>(strtol(rest, nullptr, 10));
    pVolume->type = p.type;
    return 1;
  }
  YLIBC_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
  return 0;
}

namespace {

// The root folder is cut to its buffer, as its readers expect.
__attribute__((format(printf, 2, 3))) void SetRoot(char (&root)[128], const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(root, sizeof root, format, args);
  va_end(args);
}

// The root folder of the share or snapshot holding the path, tried shape by
// shape; the snapshot shape comes first, since "/volume%d" matches it too.
bool RootOf(const char *path, char (&root)[128], int *type) {
  // One path component; the width keeps a long one inside the buffer.
  char component[4096];
  int a, b, c;
  if (sscanf(path, "/volume%d.snap_%d/%*s", &a, &b) == 2) {
    *type = VOLUME_PATH_INTERNAL;
    SetRoot(root, "%s%d.snap_%d", "/volume", a, b);
  } else if (sscanf(path, "/volume%d/%*s", &a) == 1) {
    *type = VOLUME_PATH_INTERNAL;
    SetRoot(root, "%s%d", "/volume", a);
  } else if (sscanf(path, "/volumeGluster%d/%*s", &a) == 1) {
    *type = VOLUME_PATH_GLUSTER;
    SetRoot(root, "%s%d", "/volumeGluster", a);
  } else if (sscanf(path, "/volumeX%d/%*s", &a) == 1) {
    *type = VOLUME_PATH_EXPANSION;
    SetRoot(root, "%s%d", "/volumeX", a);
  } else if (sscanf(path, "/volumeUSB%d/usbshare%d-%d/%*s", &a, &b, &c) == 3) {
    *type = VOLUME_PATH_USB;
    SetRoot(root, "%s%d/%s%d-%d", "/volumeUSB", a, "usbshare", b, c);
  } else if (sscanf(path, "/volumeUSB%d/%4095[^/]/%*s", &a, component) == 2 &&
             strncmp(component, "usbshare", 8) == 0) {
    *type = VOLUME_PATH_USB;
    SetRoot(root, "%s%d/%s", "/volumeUSB", a, component);
  } else if (sscanf(path, "/volumeSATA%d/satashare%d-%d/%*s", &a, &b, &c) == 3) {
    *type = VOLUME_PATH_SATA;
    SetRoot(root, "%s%d/%s%d-%d", "/volumeSATA", a, "satashare", b, c);
  } else if (sscanf(path, "/volumeSATA%d/%4095[^/]/%*s", &a, component) == 2 &&
             strcmp(component, "satashare") == 0) {
    *type = VOLUME_PATH_SATA;
    SetRoot(root, "%s%d/%s", "/volumeSATA", a, "satashare");
  } else if (sscanf(path, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2) {
    *type = VOLUME_PATH_SATA;
    SetRoot(root, "%s/%s%d-%d", "/volumeSATA", "satashare", a, b);
  } else if (strncmp(path, "/volumeSATA/satashare", 21) == 0) {
    *type = VOLUME_PATH_SATA;
    SetRoot(root, "%s/%s", "/volumeSATA", "satashare");
  } else {
    return false;
  }
  return true;
}

}  // namespace

extern "C" ZARNCORE_API int ZARNVolumePathParseEx(const char *szPath, VOLUME_PATH_ROOT *pRoot) {
  if (szPath == nullptr || pRoot == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char root[sizeof pRoot->szRoot];
  int type;
  if (!RootOf(szPath, root, &type)) return -1;
  memcpy(pRoot->szRoot, root, sizeof root);
  pRoot->type = type;
  return 0;
}
