// Every text of the storage fixture is bounded by the record field it ends
// up in, so that a fixture that does not fit is refused here as a whole
// instead of being cut somewhere later.
#include "storage_fixture.h"

#include <algorithm>

#include "fixture_file.h"
#include "zarnplatform_files.h"
#include "zarnstoragecore.h"

namespace zarnplatform {
namespace {

// Bounds for serials and web ids, which, unlike names and paths, are not tied to a record field
// size in this file.
constexpr size_t kSerialMax = 255;
constexpr size_t kUiIdMax = 255;

// The elements of an optional array member; false when it is not an array.
bool ArrayMember(const Json::Value &object, const char *szKey, Json::Value &out) {
  // An absent member reads as an empty array, so every list is optional; a member that is present
  // but not an array, as in {"disks":{"name":"sata1"}}, refuses the whole fixture.
  if (!object.isMember(szKey)) {
    out = Json::Value(Json::arrayValue);
    return true;
  }
  out = object[szKey];
  return out.isArray();
}

// An absent member leaves out at the default the caller set beforehand.
bool OptionalInt(const Json::Value &object, const char *szKey, int &out) {
  return !object.isMember(szKey) || IntMember(object, szKey, out);
}

bool TextList(const Json::Value &object, const char *szKey, size_t maxLen,
              std::vector<std::string> &out) {
  Json::Value items;
  if (!ArrayMember(object, szKey, items)) return false;
  for (const Json::Value &item : items) {
    std::string text;
    if (!BoundedText(item, maxLen, text)) return false;
    out.push_back(text);
  }
  return true;
}

bool ParseDisk(const Json::Value &item, FixtureDisk &disk) {
  if (!item.isObject()) return false;
  // Set before OptionalInt, so a disk without "port" counts as internal.
  disk.port = ZARN_DISK_PORT_INTERNAL;
  // Names leave a byte for the terminator of the record field: at most ZARN_DISK_NAME_SIZE - 1
  // text bytes.
  if (!TextMember(item, "name", ZARN_DISK_NAME_SIZE - 1, disk.name)) return false;
  if (!OptionalInt(item, "port", disk.port)) return false;
  // Without "serial" the optional stays empty, which makes reading that disk's serial fail; a
  // serial that is present but not a string refuses the fixture.
  if (item.isMember("serial")) {
    std::string serial;
    if (!TextMember(item, "serial", kSerialMax, serial)) return false;
    disk.serial = serial;
  }
  return true;
}

bool ParseSpace(const Json::Value &item, FixtureSpace &space) {
  if (!item.isObject()) return false;
  if (!TextMember(item, "id", ZARN_SPACE_ID_SIZE - 1, space.identifier)) return false;
  if (!TextMember(item, "path", ZARN_SPACE_PATH_SIZE - 1, space.referencePath)) return false;
  if (item.isMember("ui_id") && !TextMember(item, "ui_id", kUiIdMax, space.uiId)) return false;
  if (!TextList(item, "disks", ZARN_DISK_NAME_SIZE - 1, space.disks)) return false;
  // vanishAtPoll keeps its default of 1 when absent; a negative value refuses the fixture, and 0
  // is allowed.
  return OptionalInt(item, "vanish_at_poll", space.vanishAtPoll) && space.vanishAtPoll >= 0;
}

template <typename Record, typename Parser>
bool ParseRecords(const Json::Value &root, const char *szKey, Parser parse,
                  std::vector<Record> &out) {
  Json::Value items;
  if (!ArrayMember(root, szKey, items)) return false;
  for (const Json::Value &item : items) {
    // A fresh record per element, so each one starts from its declared defaults.
    Record record;
    if (!parse(item, record)) return false;
    out.push_back(record);
  }
  return true;
}

bool Parse(const Json::Value &root, StorageFixture &fixture) {
  return ParseRecords(root, "disks", ParseDisk, fixture.disks) &&
         ParseRecords(root, "spaces", ParseSpace, fixture.spaces) &&
         TextList(root, "fail", 255, fixture.failing);
}

}  // namespace

// Linear search; with duplicate names the first one wins, and the pointer stays valid only while
// the fixture is unchanged.
const FixtureDisk *StorageFixture::FindDisk(const std::string &name) const {
  auto it = std::find_if(disks.begin(), disks.end(),
                         [&](const FixtureDisk &disk) { return disk.name == name; });
  return it == disks.end() ? nullptr : &*it;
}

const FixtureSpace *StorageFixture::FindSpace(const std::string &identifier) const {
  auto it = std::find_if(spaces.begin(), spaces.end(), [&](const FixtureSpace &space) {
    return space.identifier == identifier;
  });
  return it == spaces.end() ? nullptr : &*it;
}

bool LoadStorageFixture(StorageFixture &fixture, const char *szFunction) noexcept {
  try {
    Json::Value root;
    // Reset first, so nothing from an earlier load survives in the fixture.
    fixture = StorageFixture();
    if (!ReadFixture(ZARNPLATFORM_STORAGE_FIXTURE, root) || !Parse(root, fixture)) return false;
    // The failing list is compared as exact function names; a NULL szFunction skips the check.
    return szFunction == nullptr ||
           std::find(fixture.failing.begin(), fixture.failing.end(), szFunction) ==
               fixture.failing.end();
  } catch (...) {
    return false;
  }
}

}  // namespace zarnplatform
