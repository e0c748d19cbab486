// Fits the service profile to the guest's virtual hardware at boot: the
// heaviest profile whose CPUs and memory the guest has becomes the soft
// profile; the strict profile keeps a heavier one recorded earlier. Both
// names and both profiles' service limits go into the platform file.
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ram_size.h"
#include "ylibc_file.h"
#include "ylibc_hash.h"
#include "ylibc_list.h"
#include "ylibc_probe.h"
#include "ylibc_proc_bounded.h"
#include "zem_log.h"

namespace {

constexpr char kPlatformFile[] = "/etc.defaults/zarninfo.conf";
constexpr char kKeyFormat[] = "%s=\"%s\"\n";
constexpr int kExitFailure = 255;
// The largest uint32_t. ReadNeed stores it for a need it cannot use, so the profile is passed
// over, and it refuses any parsed value above it.
constexpr uint32_t kNeverFits = 4294967295u;
// The notifier only hands one message to the local notification service;
// the boot sequence waits for this program, so a notifier that has not
// ended within this time is stopped and counts as a failed notification.
constexpr int kNotifyTimeoutMs = 10000;

// Selects the platform key in SetHwProfile and the limit file in UpdateServiceLimit; any other
// value makes both return -1.
enum { PROFILE_TYPE_STRICT = 0, PROFILE_TYPE_SOFT = 1 };

// The files and keys of one edition. Every path and key in this program is taken through gConf,
// which points at one of the two instances below.
struct EditionProfileConf {
  const char *profileFile;
  const char *softLimitFile;
  const char *strictLimitFile;
  const char *priority;
  const char *softKey;
  const char *strictKey;
};

const EditionProfileConf kTesk = {
    "/usr/zarn/zarnorva/conf/tesk_profile.conf",
    "/usr/zarn/zarnorva/conf/tesk_service_soft_limit.conf",
    "/usr/zarn/zarnorva/conf/tesk_service_strict_limit.conf",
    "tesk_profile_priority", "tesk_hw_soft_profile", "tesk_hw_strict_profile"};
const EditionProfileConf kOrva = {
    "/usr/zarn/zarnorva/conf/orva_profile.conf",
    "/usr/zarn/zarnorva/conf/orva_service_soft_limit.conf",
    "/usr/zarn/zarnorva/conf/orva_service_strict_limit.conf",
    "orva_profile_priority", "orva_hw_soft_profile", "orva_hw_strict_profile"};

// Starts at kOrva; main sets it from YLIBCIsTESK before anything reads it.
const EditionProfileConf *gConf = &kOrva;

// A node of the priority list. Nodes come from calloc, so the needs start at 0 and next at null
// until FillConstraints and the list builder set them; FreeProfiles releases them with free.
struct ProfileConstraint {
  char name[32];
  uint32_t vcpucore;
  uint32_t vram;
  ProfileConstraint *next;
};

// Accepts a null head and a list cut short by a failure alike.
void FreeProfiles(ProfileConstraint *head) {
  while (head != nullptr) {
    ProfileConstraint *next = head->next;
    free(head);
    head = next;
  }
}

// The profiles named by the priority list, heaviest first; false on failure.
bool ProfilesByPriority(ProfileConstraint **pHead) {
  YLIBSZLIST *names = YLIBCSzListAlloc(512);
  if (names == nullptr) {
    ZEM_LOG(LOG_ERR, "Failed to alloc list");
    return false;
  }
  bool ok = true;
  char value[64] = {0};
  // Section and key carry the same name, as in [orva_profile_priority] orva_profile_priority="P1
  // P2 P3"; YLIBCStrTok then splits the value at spaces.
  if (YLIBCFileGetSectionValue(gConf->profileFile, gConf->priority, gConf->priority, value,
                               sizeof value) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to get priority list");
    ok = false;
  } else if (YLIBCStrTok(value, " ", &names) < 0) {
    ok = false;
  }
  // tail always points at the link to fill next, so nodes keep the order of the names, with the
  // first name, the heaviest profile, at the head. Nodes linked before a calloc failure stay on
  // *pHead for the caller to free.
  ProfileConstraint **tail = pHead;
  for (int i = 0; ok && i < names->nItem; ++i) {
    auto *node = static_cast<ProfileConstraint *>(calloc(1, sizeof(ProfileConstraint)));
    if (node == nullptr) {
      ZEM_LOG(LOG_ERR, "Failed to calloc");
      ok = false;
      break;
    }
    // A name longer than 31 characters is cut to fit name[32].
    snprintf(node->name, sizeof node->name, "%s", YLIBCSzListGet(names, i));
    *tail = node;
    tail = &node->next;
  }
  YLIBCSzListFree(names);
  return ok;
}

// A profile's need, read as strtoul reads a decimal number: leading blanks
// and a sign are taken, and reading stops at the first other character. A
// key that is missing, holds no digits or does not fit in 32 bits marks the
// profile as never fitting (a value of 0 would make it always fit).
bool ReadNeed(YLIBSZHASH *hash, const ProfileConstraint *node, const char *key, uint32_t *need) {
  const char *text = YLIBCSzHashGetValue(hash, key);
  char *end = nullptr;
  unsigned long value = 0;
  if (text != nullptr) {
    // strtoul sets errno only on overflow and never clears it, so errno is reset first to make the
    // ERANGE test below mean this call.
    errno = 0;
    value = strtoul(text, &end, 10);
  }
  // end == text catches text with no digits: "4cores" reads 4, while "cores", "" and "+" fail.
  // "-1" converts to the largest unsigned long, which is refused here or stored as kNeverFits, so
  // it never fits either way.
  if (text == nullptr || end == text || errno == ERANGE || value > kNeverFits) {
    ZEM_LOG(LOG_ERR, "Profile %s doesn't have key %s, skip this profile", node->name, key);
    *need = kNeverFits;
    return false;
  }
  *need = static_cast<uint32_t>(value);
  return true;
}

// Fills each node's needs from its own section, read into one hash that is reused. A section that
// cannot be read stops the walk and fails the run, while a bad need only keeps its profile from
// fitting.
bool FillConstraints(ProfileConstraint *head) {
  YLIBSZHASH *hash = YLIBCSzHashAlloc(512);
  if (hash == nullptr) {
    ZEM_LOG(LOG_ERR, "Failed to alloc hash");
    return false;
  }
  bool ok = true;
  for (ProfileConstraint *node = head; node != nullptr; node = node->next) {
    // The hash is emptied for each node, so keys left from an earlier profile cannot stand in for
    // keys missing from this one.
    YLIBCHashRemoveAll(hash);
    if (YLIBCFileGetSection(gConf->profileFile, node->name, &hash) < 0) {
      ZEM_LOG(LOG_ERR, "Failed to get section");
      ok = false;
      break;
    }
    // A profile whose CPU need already fails skips its vram read, so only its first bad need is
    // logged and vram stays 0 behind the blocking CPU need.
    if (!ReadNeed(hash, node, "vcpucore", &node->vcpucore)) continue;
    ReadNeed(hash, node, "vram", &node->vram);
  }
  YLIBCSzHashFree(hash);
  return ok;
}

// The position of name in the list, 0 for the head. A lower index means a heavier profile; the
// result is -1 when the name is absent.
int GetProfileIndex(const ProfileConstraint *head, const char *name) {
  if (head == nullptr || name == nullptr) {
    ZEM_LOG(LOG_ERR, "Invalid parameter");
    return -1;
  }
  int index = 0;
  for (const ProfileConstraint *node = head; node != nullptr; node = node->next, ++index) {
    if (strcmp(node->name, name) == 0) return index;
  }
  return -1;
}

// The heaviest profile that fits the guest, or NULL.
const ProfileConstraint *HeaviestFitting(const ProfileConstraint *head) {
  if (head == nullptr) {
    ZEM_LOG(LOG_ERR, "Invalid parameter");
    return nullptr;
  }
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // A count of 0 or a failed call (-1) ends the search with no profile.
  if (cpus <= 0) {
    ZEM_LOG(LOG_ERR, "Failed to sysconf");
    ZEM_LOG(LOG_ERR, "Failed to get number of cpu cores");
    return nullptr;
  }
  struct sysinfo info;
  memset(&info, 0, sizeof info);
  if (sysinfo(&info) != 0) {
    ZEM_LOG(LOG_ERR, "Failed to sysinfo");
    ZEM_LOG(LOG_ERR, "Failed to get ram size");
    return nullptr;
  }
  // totalram counts units of mem_unit bytes, and the product is taken in 64 bits. For example,
  // 3891 MiB is above 1 GiB, so it is counted in 1 GiB units: 3 whole units plus one gives 4096.
  uint32_t ram = RamSizeMiB(static_cast<uint64_t>(info.totalram) * info.mem_unit);
  for (const ProfileConstraint *node = head; node != nullptr; node = node->next) {
    // The list runs heaviest first, so the first node that fits is the heaviest one. With 4 CPUs,
    // P1 needing 8 is passed over and P2 needing 4 is taken.
    if (node->vcpucore <= static_cast<unsigned long>(cpus) && node->vram <= ram) return node;
  }
  ZEM_LOG(LOG_ERR, "No available profile found");
  return nullptr;
}

// A notifier that fails or is stopped at kNotifyTimeoutMs is only logged; the caller's result does
// not change.
void NotifyMismatch() {
  if (YLIBCExecBounded(kNotifyTimeoutMs, "/usr/zarn/bin/zarnzemnotify", "@administrators",
                       "zemnotify:system_event", "orva:software_spec_not_match_suggestion",
                       nullptr) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to notify UI");
  }
}

// The strict profile into strict (32 bytes); false on failure.
bool StrictProfile(const ProfileConstraint *head, const char *soft, char *strict) {
  char old[32] = {0};
  // A result of 0, as when the platform file has no strict key, leaves the soft name as the strict
  // profile as well.
  int rc = YLIBCFileGetKeyValue(kPlatformFile, gConf->strictKey, old, sizeof old, 0);
  if (rc < 0) {
    ZEM_LOG(LOG_ERR, "Failed to get profile");
    return false;
  }
  snprintf(strict, 32, "%s", soft);
  if (rc == 0) return true;
  int softIndex = GetProfileIndex(head, soft);
  if (softIndex < 0) {
    ZEM_LOG(LOG_ERR, "Profile %s not found", soft);
    return false;
  }
  int oldIndex = GetProfileIndex(head, old);
  if (oldIndex < 0) {
    ZEM_LOG(LOG_ERR, "Strict profile %s not found", old);
    return false;
  }
  // A higher index means a lighter profile. When soft is lighter than the recorded strict profile,
  // the recorded one is kept and the mismatch is notified; otherwise soft replaces it. For
  // example, recorded P1 (index 0) and soft P2 (index 1) give 1 > 0, so strict stays P1.
  if (softIndex > oldIndex) {
    ZEM_LOG(LOG_ERR, "Warn: Using profile with lower priority");
    NotifyMismatch();
    snprintf(strict, 32, "%s", old);
  }
  return true;
}

// Writes name under the edition's strict or soft key of the platform file, as key="name".
int SetHwProfile(int type, const char *name) {
  if (name == nullptr) {
    ZEM_LOG(LOG_ERR, "Invalid parameter");
    return -1;
  }
  const char *key = nullptr;
  if (type == PROFILE_TYPE_STRICT) {
    key = gConf->strictKey;
  } else if (type == PROFILE_TYPE_SOFT) {
    key = gConf->softKey;
  } else {
    ZEM_LOG(LOG_ERR, "Invalid profile type %d", type);
    return -1;
  }
  if (YLIBCFileSetKeyValue(kPlatformFile, key, name, kKeyFormat) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to set key %s as %s", key, name);
    return -1;
  }
  return 0;
}

// Each limit goes into the platform file under its own bare key, such as smb="40". A listed key
// with no value, or a failed write, is logged and skipped, so the remaining limits are still
// copied.
void CopyLimits(YLIBSZHASH *hash, YLIBSZLIST *keys) {
  for (int i = 0; i < keys->nItem; ++i) {
    const char *key = YLIBCSzListGet(keys, i);
    const char *value = YLIBCSzHashGetValue(hash, key);
    if (value == nullptr) {
      ZEM_LOG(LOG_ERR, "Key %s is listed but not found", key);
      continue;
    }
    if (YLIBCFileSetKeyValue(kPlatformFile, key, value, kKeyFormat) < 0) {
      ZEM_LOG(LOG_ERR, "Failed to set key %s as %s", key, value);
    }
  }
}

// Copies every key of section name in the chosen limit file into the platform file. The hash is
// freed on every path, and the list only when it was allocated.
int UpdateServiceLimit(int type, const char *name) {
  if (name == nullptr) {
    ZEM_LOG(LOG_ERR, "Invalid parameter");
    return -1;
  }
  YLIBSZHASH *hash = YLIBCSzHashAlloc(512);
  if (hash == nullptr) {
    ZEM_LOG(LOG_ERR, "Failed to alloc hash");
    return -1;
  }
  YLIBSZLIST *keys = YLIBCSzListAlloc(512);
  int result = -1;
  const char *file = type == PROFILE_TYPE_STRICT ? gConf->strictLimitFile
                     : type == PROFILE_TYPE_SOFT ? gConf->softLimitFile
                                                 : nullptr;
  if (keys == nullptr) {
    ZEM_LOG(LOG_ERR, "Failed to alloc list");
  } else if (file == nullptr) {
    ZEM_LOG(LOG_ERR, "Invalid type %d", type);
  } else if (YLIBCFileGetSection(file, name, &hash) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to get section");
  } else if (YLIBCSzHashEnumKey(hash, &keys) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to get list from hash");
  } else {
    CopyLimits(hash, keys);
    result = 0;
  }
  if (keys != nullptr) YLIBCSzListFree(keys);
  YLIBCSzHashFree(hash);
  return result;
}

// Strict key and limits are written before the soft ones, so a limit key shared by both sections
// ends with the soft value: smb="4" is overwritten by smb="40" in the tests. A failure stops the
// sequence, and the writes made before it stay in the file.
bool WriteProfiles(const char *strict, const char *soft) {
  if (SetHwProfile(PROFILE_TYPE_STRICT, strict) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to set strict profile");
    return false;
  }
  if (UpdateServiceLimit(PROFILE_TYPE_STRICT, strict) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to update service strict limit");
    return false;
  }
  if (SetHwProfile(PROFILE_TYPE_SOFT, soft) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to set soft profile");
    return false;
  }
  if (UpdateServiceLimit(PROFILE_TYPE_SOFT, soft) < 0) {
    ZEM_LOG(LOG_ERR, "Failed to update service soft limit");
    return false;
  }
  return true;
}

// Runs the steps in order: build the list, fill the needs, pick soft, derive strict, write. The
// list stays on *pHead on every path for main to free. An empty priority list skips
// FillConstraints and then fails in HeaviestFitting on the null head.
bool FitProfile(ProfileConstraint **pHead) {
  if (!ProfilesByPriority(pHead)) {
    ZEM_LOG(LOG_ERR, "Failed to get profile list by priority");
    ZEM_LOG(LOG_ERR, "Failed to enum profile constraint");
    return false;
  }
  if (*pHead != nullptr && !FillConstraints(*pHead)) {
    ZEM_LOG(LOG_ERR, "Failed to fill config");
    ZEM_LOG(LOG_ERR, "Failed to enum profile constraint");
    return false;
  }
  const ProfileConstraint *soft = HeaviestFitting(*pHead);
  if (soft == nullptr) {
    ZEM_LOG(LOG_ERR, "Failed to get heaviest profile");
    return false;
  }
  char strict[32] = {0};
  if (!StrictProfile(*pHead, soft->name, strict)) {
    ZEM_LOG(LOG_ERR, "Failed to get old strict profile");
    return false;
  }
  return WriteProfiles(strict, soft->name);
}

}  // namespace

int main() {
  // gConf must be chosen before FitProfile, since every file and key it uses is reached through
  // gConf.
  gConf = YLIBCIsTESK() ? &kTesk : &kOrva;
  ProfileConstraint *head = nullptr;
  bool ok = FitProfile(&head);
  // head may be null, partly built or complete here; FreeProfiles takes each case.
  FreeProfiles(head);
  return ok ? 0 : kExitFailure;
}
