// Service configuration layers on the real fixed paths (inside the sandbox):
// the merged view, list reads and writes, run keys, enumeration, and the
// safety of the file replacement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "ylibc_error.h"
#include "ylibc_list.h"
#include "ylibc_servicecfg.h"

// The ext4 shutdown request, as the kernel's ext4 header defines it.
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, uint32_t)
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2

namespace {

namespace fs = std::filesystem;

// The definition, override and run-time layers; the tests show the run-time layer winning over the
// override, and the override over the definition.
const std::string kDefs = "/usr/zarn/etc/zarnservice.d";
const std::string kOverrides = "/usr/zarn/etc/zarnservice.override";
const std::string kRuntime = "/run/zarnservice/service";

// Carries both auto_start and init_job_map; the tests show that a definition lacking either one
// fails validation.
const char* const kDefinition = R"({
  "auto_start": "yes",
  "init_job_map": {"upstart": ["svc"]},
  "required_resource": {"volume": ["/volume1"], "share": ["homes"]},
  "display_name": "Service",
  "custom": ["from-definition"]
})";

// A layer's file is the service name plus .cfg inside that layer's folder.
std::string Def(const std::string& name) { return kDefs + "/" + name + ".cfg"; }
std::string Override(const std::string& name) { return kOverrides + "/" + name + ".cfg"; }
std::string Runtime(const std::string& name) { return kRuntime + "/" + name + ".cfg"; }

// Copies the list's nItem strings in order.
std::vector<std::string> Items(const YLIBSZLIST* list) {
  return std::vector<std::string>(list->item, list->item + list->nItem);
}

// The strings of one table row in the merged view of "svc".
std::vector<std::string> InfoOf(int bit) {
  // The read appends to an empty list; a failed read is recorded as a test failure and the list is
  // still freed.
  YLIBSZLIST* list = YLIBCSzListAlloc(0);
  EXPECT_EQ(YLIBServicecfgConfigInfoGet("svc", bit, &list), 0) << "bit " << bit;
  std::vector<std::string> out = Items(list);
  YLIBCSzListFree(list);
  return out;
}

// The file's JSON in json-c's plain form, to compare whole objects.
std::string JsonOf(const std::string& path) {
  json_object* obj = json_object_from_file(path.c_str());
  // The plain form has no spaces, and json-c writes '/' as "\/", as the power-cut test expects.
  std::string text = obj != nullptr ? json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN)
                                    : "<unparsable>";
  json_object_put(obj);
  return text;
}

YLIBSZLIST* ListOf(std::initializer_list<const char*> texts) {
  YLIBSZLIST* list = YLIBCSzListAlloc(0);
  for (const char* t : texts) YLIBCSzListPush(&list, t);
  return list;
}

class Servicecfg : public ::testing::Test {
 protected:
  // Each test starts with only the svc definition; the override and run-time folders are absent
  // until a test creates them.
  void SetUp() override {
    for (const std::string& folder : {kDefs, kOverrides, std::string("/run/zarnservice")}) {
      fs::remove_all(folder);
    }
    fs::create_directories(kDefs);
    testbed::WriteFile(Def("svc"), kDefinition);
  }
};

// Each top-level key of a higher layer replaces the lower layer's whole value, so nested keys are
// not merged.
TEST_F(Servicecfg, LayersMergeShallowlyByTopLevelKey) {
  // Filled with 'x' so that a missing terminator would show in the comparison.
  std::string display(64, 'x');
  // 1 means the key was found and copied.
  EXPECT_EQ(YLIBServicecfgStringValueGet("svc", "display_name", display.data(), 64), 1);
  EXPECT_STREQ(display.c_str(), "Service");  // no override, no run-time file
  EXPECT_EQ(InfoOf(YLIB_SERVICECFG_SHARE), std::vector<std::string>{"homes"});

  fs::create_directories(kOverrides);
  fs::create_directories(kRuntime);
  testbed::WriteFile(Override("svc"),
                     R"({"required_resource": {"volume": ["/volume2"]}, "display_name": "O"})");
  testbed::WriteFile(Runtime("svc"), R"({"display_name": "Run-time"})");
  EXPECT_EQ(InfoOf(YLIB_SERVICECFG_VOLUME), std::vector<std::string>{"/volume2"});
  EXPECT_TRUE(InfoOf(YLIB_SERVICECFG_SHARE).empty());  // the whole object was replaced
  // A size of 4 leaves room for three characters and the terminator: "Run".
  EXPECT_EQ(YLIBServicecfgStringValueGet("svc", "display_name", display.data(), 4), 1);
  EXPECT_STREQ(display.c_str(), "Run");  // the run-time layer wins; a long value is cut
  // No layer above the definition has init_job_map, so upstart still comes from the definition.
  EXPECT_EQ(InfoOf(YLIB_SERVICECFG_UPSTART), std::vector<std::string>{"svc"});
}

TEST_F(Servicecfg, MalformedLayersFallBackToTheDefinition) {
  fs::create_directories(kOverrides);
  fs::create_directories(kRuntime);
  testbed::WriteFile(Override("svc"), "{ not json");  // reads as empty, kept
  testbed::WriteFile(Runtime("svc"), "[1, 2]");      // not an object: removed
  testbed::LogCursor log;
  // The read itself handles the bad layers: the run-time file is deleted and logged, and the
  // override is read as empty and left in place.
  EXPECT_EQ(InfoOf(YLIB_SERVICECFG_CUSTOM), std::vector<std::string>{"from-definition"});
  EXPECT_EQ(log.TextsOf("servicecfg_root_object_get", 1),
            std::vector<std::string>{"Incorrect object format on service [svc] type [2] config, "
                                     "remove file [/run/zarnservice/service/svc.cfg]"});
  EXPECT_FALSE(fs::exists(Runtime("svc")));
  EXPECT_TRUE(fs::exists(Override("svc")));

  YLIBSZLIST* custom = ListOf({"b", "a"});
  // The key decides the layer: custom goes to the run-time file and sysv to the override. Each is
  // written as only its new key on top of the layer read as empty.
  EXPECT_EQ(YLIBServicecfgConfigInfoSet("svc", YLIB_SERVICECFG_CUSTOM, custom), 0);
  EXPECT_EQ(JsonOf(Runtime("svc")), R"({"custom":["b","a"]})");
  EXPECT_EQ(YLIBServicecfgConfigInfoSet("svc", YLIB_SERVICECFG_SYSV, custom), 0);
  EXPECT_EQ(JsonOf(Override("svc")), R"({"init_job_map":{"sysv":["b","a"]}})");
  YLIBCSzListFree(custom);
  // The override's init_job_map now hides the definition's "upstart".
  EXPECT_TRUE(InfoOf(YLIB_SERVICECFG_UPSTART).empty());
}

TEST_F(Servicecfg, SetWritesOnlyItsLayerPrettyAndReadable) {
  std::string before = testbed::ReadFile(Def("svc"));
  // A null list acts like an empty one: the key is removed and its parent is kept as an empty
  // object.
  EXPECT_EQ(YLIBServicecfgConfigInfoSet("svc", YLIB_SERVICECFG_VOLUME, nullptr), 0);
  EXPECT_EQ(JsonOf(Override("svc")), R"({"required_resource":{}})");
  EXPECT_TRUE(InfoOf(YLIB_SERVICECFG_VOLUME).empty());

  YLIBSZLIST* volumes = ListOf({"/volume3", "/volume1"});
  EXPECT_EQ(YLIBServicecfgConfigInfoSet("svc", YLIB_SERVICECFG_VOLUME, volumes), 0);
  YLIBCSzListFree(volumes);
  EXPECT_EQ(InfoOf(YLIB_SERVICECFG_VOLUME), (std::vector<std::string>{"/volume3", "/volume1"}));
  // The definition is never written by a set.
  EXPECT_EQ(testbed::ReadFile(Def("svc")), before);

  struct stat st;
  ASSERT_EQ(stat(Override("svc").c_str(), &st), 0);
  // The file gets mode 0644, and the override folder, which the set created, gets 0755.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(kOverrides.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(testbed::ReadFile(Override("svc")).find("\n"), std::string::npos);  // pretty form
  // No temporary sibling named after the file remains once it has been replaced.
  EXPECT_EQ(testbed::CountEntriesWithPrefix(kOverrides, "svc.cfg."), 0);

  // An empty list removes the key again; the parent object stays.
  YLIBSZLIST* none = YLIBCSzListAlloc(0);
  EXPECT_EQ(YLIBServicecfgConfigInfoSet("svc", YLIB_SERVICECFG_VOLUME, none), 0);
  YLIBCSzListFree(none);
  EXPECT_EQ(JsonOf(Override("svc")), R"({"required_resource":{}})");
}

// A 64 KiB tmpfs cannot hold the 256 KiB value, so the write fails partway.
TEST_F(Servicecfg, FailedReplacementKeepsTheOldFile) {
  fs::create_directories(kOverrides);
  testbed::MountTmpfs(kOverrides, 64 * 1024);
  testbed::WriteFile(Override("svc"), R"({"display_name": "old"})");
  json_object* big = json_object_new_object();
  json_object_object_add(big, "display_name",
                         json_object_new_string(std::string(256 * 1024, 'x').c_str()));
  EXPECT_EQ(YLIBServicecfgRootObjectSet("svc", big, YLIB_SERVICECFG_OVERRIDE), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_WRITE);
  // The old file stays byte for byte, and no partly written sibling remains.
  EXPECT_EQ(testbed::ReadFile(Override("svc")), R"({"display_name": "old"})");
  EXPECT_EQ(testbed::CountEntriesWithPrefix(kOverrides, "svc.cfg."), 0);
  json_object_put(big);
  // MNT_DETACH unmounts lazily even if something still uses the folder.
  ASSERT_EQ(umount2(kOverrides.c_str(), MNT_DETACH), 0);

  // A folder in the file's place cannot be renamed over.
  fs::create_directories(kOverrides + "/dir.cfg/inner");
  json_object* small = json_object_new_object();
  // The folder in the way makes the replacement fail at the rename, and no temporary sibling is
  // left.
  EXPECT_EQ(YLIBServicecfgObjectWrite((kOverrides + "/dir.cfg").c_str(), small), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_RENAME);
  EXPECT_EQ(testbed::CountEntriesWithPrefix(kOverrides, "dir.cfg."), 0);
  json_object_put(small);
}

// A power cut right after the set returns: the file system is shut down
// without writing out its journal or any cached data, as a crash would
// leave it, and mounted again. The new override must be what comes back.
TEST_F(Servicecfg, ASetOverrideOutlastsAPowerCut) {
  const char* image = "/run/override.img";
  // A 16 MiB file formatted as ext4, which is then mounted over the override folder.
  ASSERT_EQ(system(("truncate -s 16M " + std::string(image) + " && mkfs.ext4 -q -F " + image)
                       .c_str()),
            0);
  fs::create_directories(kOverrides);
  // util-linux attaches the loop device with autoclear: the unmount detaches it.
  const std::string mount = "mount -o loop " + std::string(image) + " " + kOverrides;
  ASSERT_EQ(system(mount.c_str()), 0);
  testbed::WriteFile(Override("svc"), R"({"display_name": "old"})");
  // The old override reaches the disk first, so only the set is at stake in the cut.
  sync();

  YLIBSZLIST* volumes = ListOf({"/volume2"});
  EXPECT_EQ(YLIBServicecfgConfigInfoSet("svc", YLIB_SERVICECFG_VOLUME, volumes), 0);
  YLIBCSzListFree(volumes);
  int fd = open(kOverrides.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  uint32_t how = EXT4_GOING_FLAGS_NOLOGFLUSH;
  // Issued on a descriptor inside the mounted file system; it stops that whole file system.
  EXPECT_EQ(ioctl(fd, EXT4_IOC_SHUTDOWN, &how), 0);
  close(fd);
  ASSERT_EQ(umount(kOverrides.c_str()), 0);

  // Mounting again recovers from whatever the journal holds on disk.
  ASSERT_EQ(system(mount.c_str()), 0);
  EXPECT_EQ(JsonOf(Override("svc")),
            R"({"display_name":"old","required_resource":{"volume":["\/volume2"]}})");
  EXPECT_EQ(umount(kOverrides.c_str()), 0);
  unlink(image);
}

TEST_F(Servicecfg, ListReadsSkipDuplicatesAndNonStrings) {
  fs::create_directories(kOverrides);
  // Non-strings and duplicates inside the array, and two keys of the wrong type.
  testbed::WriteFile(Override("svc"), R"({"request_service": ["a", 7, {"b": 1}, "b", "a"],
                                          "required_zarnservice": "not-an-array",
                                          "init_job_map": "not-an-object"})");
  // Results are appended to the list's items; "b" is already there and "a" is added once, giving
  // b, a.
  YLIBSZLIST* list = ListOf({"b"});
  EXPECT_EQ(YLIBServicecfgConfigInfoGet("svc", YLIB_SERVICECFG_REQUEST_SERVICE, &list), 0);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"b", "a"}));
  // A key of the wrong type and an absent key both succeed and add nothing, so nItem stays 2.
  EXPECT_EQ(YLIBServicecfgConfigInfoGet("svc", YLIB_SERVICECFG_REQUIRED_SERVICE, &list), 0);
  EXPECT_EQ(YLIBServicecfgConfigInfoGet("svc", YLIB_SERVICECFG_CONFLICT_SERVICE, &list), 0);
  EXPECT_EQ(list->nItem, 2);

  // Two bits at once and an unknown bit are refused as bad parameters; a sysv read under an
  // init_job_map string is a format error.
  const struct {
    int bit;
    int code;
  } failures[] = {
      {YLIB_SERVICECFG_VOLUME | YLIB_SERVICECFG_SHARE, YLIBC_ERR_BAD_PARAMETERS},
      {0x200, YLIBC_ERR_BAD_PARAMETERS},
      {YLIB_SERVICECFG_SYSV, YLIBC_ERR_FORMAT},  // its parent is not an object
  };
  for (const auto& f : failures) {
    EXPECT_EQ(YLIBServicecfgConfigInfoGet("svc", f.bit, &list), -1) << f.bit;
    EXPECT_EQ(YLIBCErrGet(), f.code) << f.bit;
  }
  // 0x003 holds two bits, which is refused for writes as it is for reads.
  EXPECT_EQ(YLIBServicecfgConfigInfoSet("svc", 0x003, list), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(YLIBServicecfgListGetFromArray(nullptr, "custom", &list), -1);
  YLIBCSzListFree(list);
}

TEST_F(Servicecfg, RunKeysAndEnabled) {
  // Words are compared without case. A pause only counts when auto_start says yes. Any other word,
  // or a pause that is not a string, fails with a format error.
  const struct {
    const char* layer;  // run-time object over the definition
    int rc;
    int runKey;
    int enabled;
  } cases[] = {
      {R"({"auto_start": "YES"})", 0, YLIB_SERVICE_RUNKEY_START, 1},
      {R"({"auto_start": "yes", "pause": "YeS"})", 0, YLIB_SERVICE_RUNKEY_PAUSE, 1},
      {R"({"auto_start": "No", "pause": "yes"})", 0, YLIB_SERVICE_RUNKEY_STOP, 0},
      {R"({"auto_start": "pause"})", 0, YLIB_SERVICE_RUNKEY_PAUSE, 1},
      {R"({"auto_start": "pauseless"})", 0, YLIB_SERVICE_RUNKEY_PAUSE, 1},  // first five count
      {R"({"auto_start": "maybe"})", -1, 0, 0},
      {R"({"auto_start": "yes", "pause": 1})", -1, 0, 0},
  };
  fs::create_directories(kRuntime);
  for (const auto& c : cases) {
    testbed::WriteFile(Runtime("svc"), c.layer);
    int runKey = 0;
    EXPECT_EQ(YLIBServicecfgServiceRunkeyGet("svc", &runKey), c.rc) << c.layer;
    if (c.rc == 0) {
      EXPECT_EQ(runKey, c.runKey) << c.layer;
    } else {
      EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_FORMAT) << c.layer;
    }
    // Enabled follows the run key: 1 for start and pause, 0 for stop and for any failure.
    EXPECT_EQ(YLIBServiceIsEnabled("svc"), c.enabled) << c.layer;
  }

  // A definition without "auto_start" is not valid, so it has no run key.
  testbed::WriteFile(Def("bare"), R"({"init_job_map": {"upstart": ["x"]}})");
  int runKey = 0;
  EXPECT_EQ(YLIBServicecfgServiceRunkeyGet("bare", &runKey), -1);
  EXPECT_EQ(YLIBServiceIsEnabled("bare"), 0);
  // A service with no definition at all is not enabled either.
  EXPECT_EQ(YLIBServiceIsEnabled("missing"), 0);
}

TEST_F(Servicecfg, StringValuesByType) {
  fs::create_directories(kRuntime);
  testbed::WriteFile(Runtime("svc"), R"({"auto_start": 1})");
  char value[8];
  // auto_start holds a number here, and a value that is not a string is a format error.
  EXPECT_EQ(YLIBServicecfgStringValueGet("svc", "auto_start", value, sizeof value), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_FORMAT);
  // An absent key is no failure and leaves the error record alone.
  YLIBCErrSet(YLIBC_ERR_SEEK, "sentinel", 1);
  EXPECT_EQ(YLIBServicecfgStringValueGet("svc", "pause", value, sizeof value), 0);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_SEEK);
  // A size of 0 is refused even though the key is absent.
  EXPECT_EQ(YLIBServicecfgStringValueGet("svc", "pause", value, 0), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(Servicecfg, PackageNeedsExactlyYes) {
  // Compared exactly: a different case or a trailing space does not count, and a missing key means
  // no.
  const struct {
    const char* layer;
    int package;
  } cases[] = {{R"({"is_package": "yes"})", 1},
               {R"({"is_package": "Yes"})", 0},
               {R"({"is_package": "yes "})", 0},
               {R"({})", 0}};
  fs::create_directories(kRuntime);
  for (const auto& c : cases) {
    testbed::WriteFile(Runtime("svc"), c.layer);
    EXPECT_EQ(YLIBServiceIsPackage("svc"), c.package) << c.layer;
  }
  testbed::LogCursor log;
  EXPECT_EQ(YLIBServiceIsPackage(nullptr), 0);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  // The logged text is expected as it stands, spelling included.
  EXPECT_EQ(log.TextsOf("service_is_package", 1),
            std::vector<std::string>{"Invaild Argument (((void *)0) != szServ)=[0]\n"});
}

TEST_F(Servicecfg, EnumerationMovesInvalidDefinitionsAside) {
  testbed::WriteFile(Def("broken"), R"({"auto_start": "yes"})");
  testbed::WriteFile(kDefs + "/notes.txt", "not a definition");
  testbed::WriteFile(kDefs + "/cfg", "too short to end in the suffix");
  fs::create_directories(kDefs + "/error");
  testbed::WriteFile(kDefs + "/error/broken.cfg", "an earlier copy");
  fs::create_directories(kDefs + "/folder.cfg");

  YLIBSZLIST* names = ListOf({"kept"});
  // Names are appended after "kept" and only svc is listed. The folder named folder.cfg, files
  // without the suffix and the invalid broken.cfg are not listed. broken.cfg is moved into error/,
  // replacing the copy there.
  EXPECT_EQ(YLIBServiceEnum(&names), 0);
  EXPECT_EQ(Items(names), (std::vector<std::string>{"kept", "svc"}));
  YLIBCSzListFree(names);
  EXPECT_FALSE(fs::exists(Def("broken")));
  EXPECT_EQ(testbed::ReadFile(kDefs + "/error/broken.cfg"), R"({"auto_start": "yes"})");
  EXPECT_TRUE(fs::exists(kDefs + "/notes.txt"));
  EXPECT_TRUE(fs::exists(kDefs + "/cfg"));

  YLIBSZLIST* paths = YLIBCSzListAlloc(0);
  // This runs after the move, so only the valid definition's full path is listed.
  EXPECT_EQ(YLIBServicecfgEnum(&paths), 0);
  EXPECT_EQ(Items(paths), std::vector<std::string>{Def("svc")});
  YLIBCSzListFree(paths);
  EXPECT_EQ(YLIBServicecfgEnum(nullptr), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(Servicecfg, ReadsOfAMissingOrInvalidDefinitionFail) {
  testbed::WriteFile(Def("broken"), R"({"auto_start": "yes"})");
  testbed::LogCursor log;
  // Neither a missing definition nor an invalid one yields an object, and each leaves one log
  // line.
  EXPECT_EQ(YLIBServicecfgMergedObjectGet("missing"), nullptr);
  EXPECT_EQ(YLIBServicecfgRootObjectGet("broken", YLIB_SERVICECFG_DEFINITION), nullptr);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_FORMAT);
  EXPECT_EQ(log.TextsOf("servicecfg_root_object_get", 2),
            (std::vector<std::string>{
                "service config for service [missing] is not exist",
                "Failed to validate service file [/usr/zarn/etc/zarnservice.d/broken.cfg]"}));
  EXPECT_TRUE(fs::exists(Def("broken")));  // only enumeration moves definitions
}

TEST_F(Servicecfg, PathsOfTheThreeLayers) {
  char path[128];
  const struct {
    int type;
    const char* path;
  } cases[] = {{YLIB_SERVICECFG_DEFINITION, "/usr/zarn/etc/zarnservice.d/a.cfg"},
               {YLIB_SERVICECFG_OVERRIDE, "/usr/zarn/etc/zarnservice.override/a.cfg"},
               {YLIB_SERVICECFG_RUNTIME, "/run/zarnservice/service/a.cfg"}};
  for (const auto& c : cases) {
    EXPECT_EQ(YLIBServicecfgConfigPathGet(c.type, "a", path, sizeof path), 0);
    EXPECT_STREQ(path, c.path);
  }
  testbed::LogCursor log;
  // Type 3 is outside the three layers.
  EXPECT_EQ(YLIBServicecfgConfigPathGet(3, "a", path, sizeof path), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  // A name that does not fit is refused rather than cut to another name.
  EXPECT_EQ(YLIBServicecfgConfigPathGet(0, std::string(100, 'a').c_str(), path, sizeof path), -1);
  EXPECT_EQ(YLIBServicecfgConfigPathGet(0, nullptr, path, sizeof path), -1);
  EXPECT_EQ(log.TextsOf("servicecfg_config_path_get", 1),
            std::vector<std::string>{"Invaild Argument (((void *)0) != szServ)=[0]\n"});
}

// A name is a file name inside the layer's folder: one that climbs out of
// it or into a subfolder is refused, for reads and writes alike.
TEST_F(Servicecfg, NamesThatLeaveTheirFolderAreRefused) {
  // Real files sit at both escaping paths, so a refusal cannot come from a missing file.
  fs::create_directories(kDefs + "/sub");
  testbed::WriteFile("/tmp/evil.cfg", kDefinition);
  testbed::WriteFile(Def("sub/name"), kDefinition);
  const std::string climb = "../../../../tmp/evil";
  // "a..b" is expected to be refused as well, though it would stay inside the folder.
  for (const std::string& name : {climb, std::string("sub/name"), std::string(".."),
                                  std::string("a..b")}) {
    char path[256];
    YLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(YLIBServicecfgConfigPathGet(YLIB_SERVICECFG_RUNTIME, name.c_str(), path, sizeof path),
              -1)
        << name;
    EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS) << name;
    EXPECT_EQ(YLIBServiceIsEnabled(name.c_str()), 0) << name;
    EXPECT_EQ(YLIBServicecfgMergedObjectGet(name.c_str()), nullptr) << name;
  }
  YLIBSZLIST* list = ListOf({"x"});
  // A write through the climbing name fails too, and the file outside stays as it was.
  EXPECT_EQ(YLIBServicecfgConfigInfoSet(climb.c_str(), 0x080, list), -1);
  YLIBCSzListFree(list);
  EXPECT_EQ(testbed::ReadFile("/tmp/evil.cfg"), kDefinition);
}

}  // namespace
