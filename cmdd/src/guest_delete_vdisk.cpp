// Preparing the removal of virtual disks: the host names them by their ids,
// which the guest sees as disk serial numbers; the storage spaces on those
// disks have their volumes deleted through the storage web API, and the
// command waits until the volumes are gone from the volume list.
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "guest_command.h"
#include "handler_version.h"
#include "reply_text.h"
#include "vmcomm_log.h"
#include "ylibc_list.h"
#include "zarnjson.h"
#include "zarnstoragecore.h"
#include "zarnstoragewebutils.h"
#include "zarnwebapi.h"

namespace {

using Names = std::set<std::string>;

constexpr int kSpaceDiskListSize = 128;
constexpr int kSerialSize = 256;
constexpr int kMaxPolls = 50;
constexpr unsigned kPollPauseSeconds = 2;
constexpr char kUser[] = "admin";

// A fixed-size text field of a platform record, never read past its end.
template <size_t N>
std::string Field(const char (&text)[N]) {
  return std::string(text, strnlen(text, N));
}

// The member key of v is a JSON true (v need not be an object).
bool IsTrue(const Json::Value &v, const char *key) {
  return v.isObject() && v.isMember(key) && v[key].isBool() && v[key].asBool();
}

// A non-empty array of texts under "disks"; anything else is refused before
// any of it is used.
bool HasDiskIds(const Json::Value &request) {
  if (!request.isObject() || !request.isMember("disks")) return false;
  const Json::Value &disks = request["disks"];
  if (!disks.isArray() || disks.empty()) return false;
  for (const Json::Value &id : disks) {
    if (!id.isString()) return false;
  }
  return true;
}

// Serial number to disk name, for every internal disk. A disk without a
// serial is left out, and a serial that two disks share names neither: a
// request must never act on a disk it did not name for certain.
struct SerialMap {
  std::map<std::string, std::string> names;
  Names shared;
};

void AddSerial(SerialMap *map, const std::string &serial, const std::string &disk) {
  if (serial.empty()) return;
  if (!map->names.emplace(serial, disk).second) map->shared.insert(serial);
}

bool MapSerials(SerialMap *map) {
  const int internal = ZARN_DISK_PORT_INTERNAL;
  DISK_FILTER filter = {&internal};
  DISK_INFO_LIST *head = nullptr;
  if (DiskInfoEnum(&filter, &head) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to enum disks");
    return false;
  }
  bool ok = true;
  for (DISK_INFO_LIST *node = head; node != nullptr; node = node->pNext) {
    std::string disk = Field(node->disk.szName);
    char serial[kSerialSize] = {};
    if (DiskSerialGet(disk.c_str(), serial, sizeof serial) < 0) {
      VMCOMM_LOG(LOG_ERR, "Failed to get disk serial");
      ok = false;
      break;
    }
    AddSerial(map, Field(serial), disk);
  }
  DiskInfoEnumFree(head);
  return ok;
}

// The names of the disks whose serials the host named.
bool DiskNamesOf(const Json::Value &ids, Names *disks) {
  SerialMap map;
  if (!MapSerials(&map)) return false;
  for (const Json::Value &id : ids) {
    if (map.shared.count(id.asString()) != 0) {
      VMCOMM_LOG(LOG_ERR, "Vdisk id %s is the serial of more than one disk", id.asCString());
      return false;
    }
    auto found = map.names.find(id.asString());
    if (found == map.names.end()) {
      VMCOMM_LOG(LOG_ERR, "Failed to transform vdisk id %s to sdX", id.asCString());
      return false;
    }
    disks->insert(found->second);
  }
  return true;
}

// Adds the web id and reference path of space when it lies on one of disks.
bool TakeSpaceIfOnDisks(const SPACE_INFO *space, const Names &disks, YLIBSZLIST **spaceDisks,
                        Names *ids, Names *paths) {
  YLIBCSzListRemoveAll(*spaceDisks);
  if (ZARNSpaceDiskEnum(space, spaceDisks) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to enum space [%s] disks", Field(space->szIdentifier).c_str());
    return false;
  }
  for (int i = 0; i < (*spaceDisks)->nItem; ++i) {
    if (disks.count(YLIBCSzListGet(*spaceDisks, i)) == 0) continue;
    std::string id = ZARN::KRT::STORAGE_WEBUTILS::Volume::ToUISpaceID(space);
    std::string path = Field(space->szReferencePath);
    if (id.empty()) {
      VMCOMM_LOG(LOG_ERR, "Bad space id %s by reference path %s", id.c_str(), path.c_str());
      return false;
    }
    ids->insert(id);
    paths->insert(path);
  }
  return true;
}

// The storage spaces that lie on any of disks: their web ids and the
// reference paths of their volumes.
bool SpacesOn(const Names &disks, Names *ids, Names *paths) {
  SPACE_INFO *head = nullptr;
  if (ZARNSpaceInfoEnum(1, &head) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to enum volume");
    return false;
  }
  YLIBSZLIST *spaceDisks = YLIBCSzListAlloc(kSpaceDiskListSize);
  bool ok = spaceDisks != nullptr;
  if (!ok) VMCOMM_LOG(LOG_ERR, "Failed to alloc space disks");
  for (const SPACE_INFO *space = head; ok && space != nullptr; space = space->pNext) {
    ok = TakeSpaceIfOnDisks(space, disks, &spaceDisks, ids, paths);
  }
  ZARNSpaceInfoFree(head);
  YLIBCSzListFree(spaceDisks);
  return ok;
}

bool DeleteVolumes(const Names &ids) {
  Json::Value request(Json::objectValue);
  request["space_id"] = Json::Value(Json::arrayValue);
  for (const std::string &id : ids) request["space_id"].append(id);
  Json::Value response;
  ZARN::APIRunner::Exec(response, "ZARN.Storage.CGI.Volume", 1, "delete", request, kUser);
  if (!IsTrue(response, "success")) {
    VMCOMM_LOG(LOG_ERR, "Failed to delete volume [%s]", ZARNJsonToString(request).c_str());
    VMCOMM_LOG(LOG_ERR, "Bad response from delete webapi");
    return false;
  }
  return true;
}

// The paths of the volumes that the volume list shows now.
bool ListVolumes(const Json::Value &request, Names *existing) {
  Json::Value response;
  ZARN::APIRunner::Exec(response, "ZARN.Core.Storage.Volume", 1, "list", request, kUser);
  if (!IsTrue(response, "success") || !response.isMember("data") ||
      !response["data"].isObject() || !response["data"].isMember("volumes") ||
      !response["data"]["volumes"].isArray()) {
    VMCOMM_LOG(LOG_ERR, "Failed to query volume [%s]", ZARNJsonToString(request).c_str());
    return false;
  }
  for (const Json::Value &volume : response["data"]["volumes"]) {
    if (!volume.isObject() || !volume.isMember("volume_path") || !volume["volume_path"].isString()) {
      VMCOMM_LOG(LOG_ERR, "Bad json [%s]", ZARNJsonToString(volume).c_str());
      return false;
    }
    existing->insert(volume["volume_path"].asString());
  }
  return true;
}

bool AnyOf(const Names &paths, const Names &existing) {
  for (const std::string &path : paths) {
    if (existing.count(path) != 0) return true;
  }
  return false;
}

bool WaitVolumesGone(const Names &paths) {
  Json::Value request(Json::objectValue);
  request["limit"] = -1;
  request["offset"] = 0;
  request["location"] = "internal";
  for (int poll = 0; poll < kMaxPolls; ++poll) {
    Names existing;
    if (!ListVolumes(request, &existing)) break;
    if (!AnyOf(paths, existing)) return true;
    sleep(kPollPauseSeconds);
  }
  VMCOMM_LOG(LOG_ERR, "Failed to wait delete finish");
  return false;
}

bool DeleteVdisks(const Json::Value &request) {
  const Json::Value &ids = request["disks"];
  Names disks;
  if (!DiskNamesOf(ids, &disks)) {
    VMCOMM_LOG(LOG_ERR, "Failed to get sd id by vdisk id, req [%s]",
               ZARNJsonToString(request).c_str());
    return false;
  }
  VMCOMM_LOG(LOG_ERR, "Going to delete vdisk [%s]", ZARNJsonToString(ids).c_str());
  for (const std::string &disk : disks) VMCOMM_LOG(LOG_ERR, "Going to delete disk [%s]", disk.c_str());
  Names spaceIds, paths;
  if (!SpacesOn(disks, &spaceIds, &paths)) {
    VMCOMM_LOG(LOG_ERR, "Failed to get delete volume list");
    return false;
  }
  if (!DeleteVolumes(spaceIds) || !WaitVolumesGone(paths)) return false;
  for (const std::string &path : paths) {
    VMCOMM_LOG(LOG_ERR, "Success to delete volume [%s]", path.c_str());
  }
  return true;
}

// {"success":...}; its length does not count the NUL behind it.
void RespondDelete(bool success, uint8_t *dataOut, int32_t *dataOutLen) {
  Json::Value response(Json::objectValue);
  response["success"] = success;
  std::string text = ZARNJsonToString(response);
  size_t len = text.size() < cmdd::kReplyRoom ? text.size() : cmdd::kReplyRoom - 1;
  memcpy(dataOut, text.data(), len);
  dataOut[len] = '\0';
  *dataOutLen = static_cast<int32_t>(len);
}

}  // namespace

extern "C" int GuestDeleteVdisk(int32_t *error, const uint8_t *szDataIn, uint8_t *dataOut,
                                int32_t *dataOutLen) {
  if (szDataIn == nullptr || dataOut == nullptr || dataOutLen == nullptr) {
    *error = VMCOMM_ERR_INVALID_PARAM;
    return -1;
  }
  const char *text = reinterpret_cast<const char *>(szDataIn);
  Json::Value request;
  bool success = false;
  if (!ZARNJsonFromString(request, std::string_view(text, strnlen(text, cmdd::kReplyRoom)))) {
    VMCOMM_LOG(LOG_ERR, "Failed to get request from input");
  } else if (!HasDiskIds(request)) {
    VMCOMM_LOG(LOG_ERR, "Bad parameter [%s]", ZARNJsonToString(request).c_str());
  } else {
    success = DeleteVdisks(request);
  }
  RespondDelete(success, dataOut, dataOutLen);
  return success ? 0 : -1;
}

extern "C" int HandleDeleteVdisk(int32_t *error, int32_t version, const uint8_t *szDataIn,
                                 int32_t, uint8_t *dataOut, int32_t *dataOutLen) {
  if (!cmdd::AcceptVersion(error, version)) return -1;
  if (GuestDeleteVdisk(error, szDataIn, dataOut, dataOutLen) >= 0) return 0;
  *error = VMCOMM_ERR_FAILED;
  return -1;
}
