// The version gate and the order of dotted version texts.

#include "updater_version.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater_status.h"
#include "zem_log.h"

namespace {

// Installed systems older than this build must first reach a release that
// can carry them across.
constexpr int32_t kLastBuildBeforeBase = 7320;


void LogUpgrade(const UPDT_SYS_INFO &system, const UPDT_PATCH_INFO &patch) {
  char line[1024];
  if (system.productversion[0] != '\0') {
    snprintf(line, sizeof(line), "Upgrade from version %s.%d to version %s.%d",
             system.productversion, system.build, patch.productversion, patch.build);
  } else {
    snprintf(line, sizeof(line), "Upgrade from version %d.%d.%d.%d to version %s.%d",
             system.major, system.minor, system.buildphase, system.build, patch.productversion,
             patch.build);
  }
  UPDTLog(line);
}

// The value of one part: its leading number, or for a release-phase word
// its place before the release.
long PartValue(const char *part) {
  long value = strtol(part, nullptr, 10);
  if (value != 0) return value;
  if (strcasecmp(part, "alpha") == 0) return -30;
  if (strcasecmp(part, "beta") == 0) return -20;
  if (strcasecmp(part, "rc") == 0) return -10;
  return 0;
}

// One part of a version text, cut at its '.'.
struct Part {
  char *text;
  bool dotted;  // ended at a '.'
  bool more;    // and text follows the '.'
  char *next;
};

Part Split(char *text) {
  char *dot = strchr(text, '.');
  if (dot == nullptr) return {text, false, false, text + strlen(text)};
  *dot = '\0';
  return {text, true, dot[1] != '\0', dot + 1};
}

}  // namespace

extern "C" const char *UPDTIntermediateRelease(const UPDT_SYS_INFO *system) {
  if (system->code <= 200) return "2.1";
  if (system->code <= 402) return "4.3";
  if (system->code <= 499) return "5.0";
  if (system->build <= 5564) return "5.2-5565";
  return "6.0-7321";
}

extern "C" int UPDTCheckVersion(const UPDT_SYS_INFO *system, const UPDT_PATCH_INFO *patch,
                                int networkInstall, int allowEqual, int *error) {
  if (system == nullptr || patch == nullptr || error == nullptr) {
    ZEM_LOG(LOG_ERR, "bad parameters");
    return -1;
  }
  if (system->major <= 1 || patch->major <= 1) {
    ZEM_LOG(LOG_ERR, "orgMajorVersion=%d, patch version: %d", system->major, patch->major);
    *error = UPDT_EXIT_MAJOR;
    return -1;
  }
  // The installer's own system may sit on any build: there is nothing to carry across.
  if (networkInstall == 0 && system->build <= kLastBuildBeforeBase) {
    ZEM_LOG(LOG_ERR, "orgZEMVersion=%d", system->code);
    char text[64];
    snprintf(text, sizeof(text), "Please upgrade to ZEM %s first.", UPDTIntermediateRelease(system));
    UPDTSetExtraMessage(text);
    *error = UPDT_EXIT_INTERMEDIATE;
    return -1;
  }
  bool forward = networkInstall != 0 || allowEqual != 0 ? patch->build >= system->build
                                                         : patch->build > system->build;
  ZEM_LOG(LOG_ERR, "orgBuildNumber = %d, newBuildNumber=%d", system->build, patch->build);
  if (!forward) {
    *error = UPDT_EXIT_BUILD_ORDER;
    return -1;
  }
  LogUpgrade(*system, *patch);
  return 0;
}

extern "C" int UPDTVersionStringCompare(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return 0;
  if (*a == '\0' && *b != '\0') return -1;
  if (*a != '\0' && *b == '\0') return 1;
  char copyA[32] = {};
  char copyB[32] = {};
  strncpy(copyA, a, sizeof(copyA) - 1);
  strncpy(copyB, b, sizeof(copyB) - 1);
  char *restA = copyA;
  char *restB = copyB;
  for (;;) {
    Part pa = Split(restA);
    Part pb = Split(restB);
    long va = PartValue(pa.text);
    long vb = PartValue(pb.text);
    if (va != vb) return va > vb ? 1 : -1;
    // A text that goes on is the higher one; a bare trailing '.' adds nothing.
    if (pa.more) {
      if (!pb.dotted) return 1;
    } else if (pb.more) {
      if (!pa.dotted) return -1;
    } else {
      return 0;
    }
    restA = pa.next;
    restB = pb.next;
  }
}
