// Disks, serials, spaces and web ids from one storage fixture, and the
// runner's volume calls that delete from it and list what is left.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform_testkit.h"
#include "zarnplatform_files.h"
#include "zarnstoragecore.h"
#include "zarnstoragewebutils.h"
#include "zarnwebapi.h"

// The core library's string list is not what is under test here: this
// double collects what the storage library pushes.
struct YLIBSZLIST {
  // Every text pushed, in push order.
  std::vector<std::string> items;
};

// Exported with default visibility; returns the index of the pushed item and expects *ppList to
// point at a list.
extern "C" __attribute__((visibility("default"))) int YLIBCSzListPush(YLIBSZLIST **ppList, const char *szText) {
  (*ppList)->items.push_back(szText);
  return static_cast<int>((*ppList)->items.size()) - 1;
}

namespace {

using Names = std::vector<std::string>;
using ZARN::KRT::STORAGE_WEBUTILS::Volume;
using platformtest::ParseJson;

// sata3 has no serial, usb1 alone is on port 2 and the other disks default to internal; space_3
// has no ui_id, space_1 vanishes at the third poll and space_2 at the default first.
constexpr const char *kFixture = R"({
  "disks": [{"name": "sata1", "serial": "VD-1"},
            {"name": "usb1", "serial": "U-1", "port": 2},
            {"name": "sata2", "serial": "VD-2"},
            {"name": "sata3"}],
  "spaces": [{"id": "space_1", "ui_id": "reuse_1", "path": "/volume1", "disks": ["sata1"],
              "vanish_at_poll": 3},
             {"id": "space_2", "ui_id": "reuse_2", "path": "/volume2",
              "disks": ["sata2", "sata3"]},
             {"id": "space_3", "path": "/volume3", "disks": ["usb1"]}]})";

class StorageTest : public ::testing::Test {
 protected:
  // The fixture is rewritten after each reset, so a test that changes it leaves the next test
  // untouched.
  void SetUp() override {
    platformtest::ResetPlatformDir();
    platformtest::WriteFixture(ZARNPLATFORM_STORAGE_FIXTURE, kFixture);
  }
};

Names PortDisks(int portType) {
  YLIBSZLIST list, *pList = &list;
  EXPECT_EQ(ZARNDiskPortEnum(portType, &pList), 0);
  return list.items;
}

// Walks the returned list, checks the count against the nodes seen, and frees the list before
// returning the names.
Names DiskInfoNames(const DISK_FILTER *pFilter) {
  DISK_INFO_LIST *pHead = nullptr;
  int count = DiskInfoEnum(pFilter, &pHead);
  Names names;
  for (DISK_INFO_LIST *p = pHead; p; p = p->pNext) names.push_back(p->disk.szName);
  EXPECT_EQ(count, static_cast<int>(names.size()));
  DiskInfoEnumFree(pHead);
  return names;
}

std::string Serial(const char *szDisk, int size = 256) {
  char buf[256];
  // Filled with 'z' so it shows whether the call wrote anything: the first byte must be a
  // terminator exactly when the call failed or the serial is empty.
  memset(buf, 'z', sizeof buf);
  int rc = DiskSerialGet(szDisk, buf, size);
  EXPECT_EQ(buf[0] == '\0', rc != 0 || strlen(buf) == 0);
  return rc == 0 ? std::string(buf) : "(failed)";
}

TEST_F(StorageTest, DisksByPortAndFilter) {
  // Internal disks in fixture order; usb1 on port 2 is left out.
  EXPECT_EQ(PortDisks(ZARN_DISK_PORT_INTERNAL), (Names{"sata1", "sata2", "sata3"}));
  EXPECT_EQ(PortDisks(2), (Names{"usb1"}));
  const int internal = ZARN_DISK_PORT_INTERNAL;
  const DISK_FILTER filter{&internal};
  EXPECT_EQ(DiskInfoNames(&filter), (Names{"sata1", "sata2", "sata3"}));
  EXPECT_EQ(DiskInfoNames(nullptr), (Names{"sata1", "usb1", "sata2", "sata3"}));
}

TEST_F(StorageTest, SerialsFitOrFail) {
  EXPECT_EQ(Serial("sata1"), "VD-1");
  // "VD-1" needs 5 bytes with its terminator, so a buffer of 5 fits and one of 4 does not.
  EXPECT_EQ(Serial("sata1", 5), "VD-1");
  EXPECT_EQ(Serial("sata1", 4), "(failed)") << "a serial that does not fit is not cut";
  EXPECT_EQ(Serial("sata3"), "(failed)") << "a disk without a serial";
  EXPECT_EQ(Serial("sdq"), "(failed)");
  // A name filling the whole field with no terminator is refused.
  char unterminated[ZARN_DISK_NAME_SIZE];
  memset(unterminated, 'a', sizeof unterminated);
  char buf[16];
  EXPECT_EQ(DiskSerialGet(unterminated, buf, sizeof buf), -1);
}

TEST_F(StorageTest, SpacesTheirDisksAndWebIds) {
  SPACE_INFO *pHead = nullptr;
  ASSERT_EQ(ZARNSpaceInfoEnum(1, &pHead), 3);
  Names ids, paths, uiIds;
  std::vector<Names> disks;
  for (SPACE_INFO *p = pHead; p; p = p->pNext) {
    ids.push_back(p->szIdentifier);
    paths.push_back(p->szReferencePath);
    uiIds.push_back(Volume::ToUISpaceID(p));
    YLIBSZLIST list, *pList = &list;
    int count = ZARNSpaceDiskEnum(p, &pList);
    EXPECT_EQ(count, static_cast<int>(list.items.size()));
    disks.push_back(list.items);
  }
  ZARNSpaceInfoFree(pHead);
  EXPECT_EQ(ids, (Names{"space_1", "space_2", "space_3"}));
  EXPECT_EQ(paths, (Names{"/volume1", "/volume2", "/volume3"}));
  // space_3 has no ui_id, so its web id is empty.
  EXPECT_EQ(uiIds, (Names{"reuse_1", "reuse_2", ""}));
  EXPECT_EQ(disks, (std::vector<Names>{{"sata1"}, {"sata2", "sata3"}, {"usb1"}}));

  // An identifier not in the fixture: no disks and no web id.
  SPACE_INFO unknown{};
  strcpy(unknown.szIdentifier, "space_9");
  YLIBSZLIST list, *pList = &list;
  EXPECT_EQ(ZARNSpaceDiskEnum(&unknown, &pList), -1);
  EXPECT_EQ(Volume::ToUISpaceID(&unknown), "");
  EXPECT_EQ(Volume::ToUISpaceID(nullptr), "");
}

// Each call that a failure can be asked of, with what it answers then.
struct Call {
  const char *name;
  // Runs the call once and returns its result, with -2 for a failure that left a list behind.
  int (*run)();
};

int RunPortEnum() {
  YLIBSZLIST list, *pList = &list;
  return ZARNDiskPortEnum(1, &pList);
}
int RunDiskInfoEnum() {
  // A non-NULL sentinel: a failing call must set the head back to NULL.
  DISK_INFO_LIST *pHead = reinterpret_cast<DISK_INFO_LIST *>(1);
  int rc = DiskInfoEnum(nullptr, &pHead);
  DiskInfoEnumFree(pHead);
  return rc < 0 && pHead != nullptr ? -2 : rc;  // a failure leaves no list behind
}
int RunSerial() {
  char buf[64];
  return DiskSerialGet("sata1", buf, sizeof buf);
}
int RunSpaceEnum() {
  SPACE_INFO *pHead = reinterpret_cast<SPACE_INFO *>(1);
  int rc = ZARNSpaceInfoEnum(1, &pHead);
  ZARNSpaceInfoFree(pHead);
  return rc < 0 && pHead != nullptr ? -2 : rc;
}
int RunSpaceDiskEnum() {
  // space_2 exists in the fixture, so only a forced failure makes this call answer -1.
  SPACE_INFO space{};
  strcpy(space.szIdentifier, "space_2");
  YLIBSZLIST list, *pList = &list;
  return ZARNSpaceDiskEnum(&space, &pList);
}

const Call kCalls[] = {{"ZARNDiskPortEnum", RunPortEnum},   {"DiskInfoEnum", RunDiskInfoEnum},
                       {"DiskSerialGet", RunSerial},        {"ZARNSpaceInfoEnum", RunSpaceEnum},
                       {"ZARNSpaceDiskEnum", RunSpaceDiskEnum}};

// For each call in turn the fixture names only that one in "fail", and exactly that call must
// answer -1 among all five.
TEST_F(StorageTest, EachCallFailsWhenTheFixtureSaysSoAndOnlyThen) {
  for (const Call &failing : kCalls) {
    SCOPED_TRACE(failing.name);
    Json::Value fixture = ParseJson(kFixture);
    // kFixture has no "fail" member, so append creates it as a one-element array.
    fixture["fail"].append(failing.name);
    platformtest::WriteFixture(ZARNPLATFORM_STORAGE_FIXTURE, fixture.toStyledString());
    for (const Call &call : kCalls) {
      EXPECT_EQ(call.run() == -1, &call == &failing) << call.name;
    }
  }
}

TEST_F(StorageTest, AFixtureThatDoesNotFitFailsEveryCall) {
  // One byte over the name limit of ZARN_DISK_NAME_SIZE - 1; the path is one byte over its limit
  // the same way.
  const std::string tooLongName(ZARN_DISK_NAME_SIZE, 'd');
  const std::string tooLongPath(ZARN_SPACE_PATH_SIZE, 'p');
  // In order: a name too long, a path too long, a negative vanish_at_poll, disks not an array, a
  // serial that is not a string, and "fail" not an array.
  const std::string fixtures[] = {
      R"({"disks":[{"name":")" + tooLongName + R"("}]})",
      R"({"spaces":[{"id":"s","path":")" + tooLongPath + R"("}]})",
      R"({"spaces":[{"id":"s","path":"/v","vanish_at_poll":-1}]})",
      R"({"disks":{"name":"sata1"}})",
      R"({"disks":[{"name":"sata1","serial":7}]})",
      R"({"fail":"DiskInfoEnum"})",
  };
  for (const std::string &fixture : fixtures) {
    SCOPED_TRACE(fixture.substr(0, 60));
    platformtest::WriteFixture(ZARNPLATFORM_STORAGE_FIXTURE, fixture);
    // A fixture refused as a whole fails every call, not just the one touching the bad member.
    for (const Call &call : kCalls) EXPECT_EQ(call.run(), -1) << call.name;
  }
}

// The volume calls answer in one process, as the command that deletes and
// then waits does.
Json::Value Volumes(const char *szRequest, const char *szApi, const char *szMethod) {
  Json::Value response;
  ZARN::APIRunner::Exec(response, szApi, 1, szMethod, ParseJson(szRequest), "admin");
  return response;
}
Json::Value Delete(const char *szRequest) {
  return Volumes(szRequest, "ZARN.Storage.CGI.Volume", "delete");
}
Json::Value List() {
  return Volumes(R"({"limit":-1,"offset":0,"location":"internal"})", "ZARN.Core.Storage.Volume",
                 "list");
}
Json::Value Listed(std::initializer_list<const char *> paths) {
  Json::Value answer = ParseJson(R"({"success":true,"data":{"volumes":[]}})");
  for (const char *path : paths) answer["data"]["volumes"].append(Json::Value())["volume_path"] = path;
  return answer;
}

TEST_F(StorageTest, DeletedVolumesVanishAtTheirPoll) {
  // reuse_1 vanishes at poll 3 and reuse_2 at the default poll 1, counted from this delete.
  EXPECT_EQ(Delete(R"({"space_id":["reuse_1","reuse_2"]})"), ParseJson(R"({"success":true})"));
  EXPECT_EQ(List(), Listed({"/volume1", "/volume3"}));
  EXPECT_EQ(List(), Listed({"/volume1", "/volume3"}));
  // Poll 3: /volume1 goes too, and it stays gone on later polls.
  EXPECT_EQ(List(), Listed({"/volume3"}));
  EXPECT_EQ(List(), Listed({"/volume3"}));

  // An empty delete replaces the deleted ids and restarts the count, so every volume returns.
  EXPECT_EQ(Delete(R"({"space_id":[]})"), ParseJson(R"({"success":true})"));
  EXPECT_EQ(List(), Listed({"/volume1", "/volume2", "/volume3"})) << "a new delete starts over";
}

TEST_F(StorageTest, VolumeCallsThatCannotBeAnswered) {
  // Refused shapes: space_id not an array, an element that is not a string, and a request that is
  // not an object.
  EXPECT_EQ(Delete(R"({"space_id":"reuse_1"})"), ParseJson(R"({"success":false})"));
  EXPECT_EQ(Delete(R"({"space_id":[1]})"), ParseJson(R"({"success":false})"));
  EXPECT_EQ(Delete(R"(["reuse_1"])"), ParseJson(R"({"success":false})"));

  // A canned answer stands in for the computed one and deletes nothing.
  platformtest::WriteFixture(ZARNPLATFORM_WEBAPI_FIXTURE, R"({
      "ZARN.Storage.CGI.Volume": {"delete": {"success": false}},
      "ZARN.Core.Storage.Volume": {"list": {"success": true, "data": {}}}})");
  EXPECT_EQ(Delete(R"({"space_id":["reuse_1"]})"), ParseJson(R"({"success":false})"));
  EXPECT_EQ(List(), ParseJson(R"({"success":true,"data":{}})"));
  platformtest::RemoveFixture(ZARNPLATFORM_WEBAPI_FIXTURE);
  // The refused deletes changed nothing, so all three volumes are listed.
  EXPECT_EQ(List(), Listed({"/volume1", "/volume2", "/volume3"}));

  platformtest::RemoveFixture(ZARNPLATFORM_STORAGE_FIXTURE);
  // Without the storage fixture both calls fail, even an empty delete.
  EXPECT_EQ(Delete(R"({"space_id":[]})"), ParseJson(R"({"success":false})"));
  EXPECT_EQ(List(), ParseJson(R"({"success":false})"));
}

}  // namespace
