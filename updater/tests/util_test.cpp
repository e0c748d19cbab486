// Reading the version records of an installed system and of a package.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "updater_util.h"

namespace {

// A VERSION text whose every field parses; the tests expect its major 6 and minor 2 to read back
// as code 602, its build as 7321 and its phase as 3.
const char kGoodVersion[] =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\n"
    "productversion=\"6.2\"\nbuildnumber=\"7321\"\n";
// The first size, 5000000000, is beyond 32 bits, so a reader that kept only 32 bits would fail the
// size check in ThePackageRecordCarriesItsSizesWhole.
const char kSizes[] =
    "extractsize=\"5000000000\"\npackageextractsize=\"20\"\n"
    "indexdbextractsize=\"30\"\nzarnhdpackimgextractsize=\"40\"\n";

// Wipes and remakes etc.defaults under the root so no file from an earlier case is left behind.
// zarninfo.conf is always written, but VERSION only when the text is non-empty, so an empty string
// stands for a missing VERSION file.
void LaySystem(const std::string &root, const std::string &conf, const std::string &version) {
  std::filesystem::remove_all(root + "/etc.defaults");
  std::filesystem::create_directories(root + "/etc.defaults");
  testbed::WriteFile(root + "/etc.defaults/zarninfo.conf", conf);
  if (!version.empty()) testbed::WriteFile(root + "/etc.defaults/VERSION", version);
}

// The directory is wiped first, so each case's package holds only the VERSION file written here.
void LayPackage(const std::string &dir, const std::string &version) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  testbed::WriteFile(dir + "/VERSION", version);
}

// The system is read through "/" itself. err is preset to -7, so a success that wrote to it would
// show.
TEST(SysInfo, TheRunningSystemIsReadThroughItsRoot) {
  LaySystem("/", "unique=\"zarn_x86_orva\"\nos_name=\"ZEMx\"\n", kGoodVersion);
  UPDT_SYS_INFO info;
  int err = -7;
  ASSERT_EQ(UPDTGetSysInfo("/", &info, &err), 0);
  EXPECT_EQ(err, -7) << "left as it was";
  EXPECT_EQ(info.major, 6);
  EXPECT_EQ(info.minor, 2);
  EXPECT_EQ(info.code, 602);
  EXPECT_EQ(info.build, 7321);
  EXPECT_EQ(info.buildphase, 3);
  EXPECT_STREQ(info.productversion, "6.2");
  EXPECT_STREQ(info.unique, "zarn_x86_orva");
  EXPECT_STREQ(info.os_name, "ZEMx");
}

// Each case lays a fresh system under "/tmpRoot". It expects a return code, an error code and
// exactly one logged line. A conf with no unique gives 8, and any VERSION fault gives 6.
TEST(SysInfo, EachUnreadableOrInvalidValueHasItsCodeAndLine) {
  // The expected paths keep the slashes that result from joining the root "/tmpRoot/", passed at
  // 304, with the rest of the path.
  const std::string version = "/tmpRoot///etc.defaults/VERSION";
  const std::string conf = "/tmpRoot///etc.defaults/zarninfo.conf";
  struct Case {
    const char *conf;
    std::string version;  // "" : no VERSION file
    int rc;
    int err;
    std::string line;     // "" : nothing logged
  } cases[] = {
      {"os_name=ZEM\n", kGoodVersion, -1, 8, "fail to read company in " + conf},
      {"unique=u\n", "", -1, 6, "fail to read major version in " + version},
      {"unique=u\n", "majorversion=6\nbuildphase=1\nbuildnumber=7321\n", -1, 6,
       "fail to read minor version in " + version},
      {"unique=u\n", "majorversion=6\nminorversion=2\nbuildnumber=7321\n", -1, 6,
       "fail to read buildphase in " + version},
      {"unique=u\n", "majorversion=6\nminorversion=2\nbuildphase=1\nbuildnumber=123456789\n", -1,
       6, "fail to read buildnumber in " + version},
      {"unique=u\n", "majorversion=0\nminorversion=99\nbuildphase=1\nbuildnumber=7321\n", -1, 6,
       "bad buildnumber or version of system in [/tmpRoot/]: 7321, 0, 99"},
      {"unique=u\n", "majorversion=6\nminorversion=2\nbuildphase=1\nbuildnumber=abc\n", -1, 6,
       "bad buildnumber or version of system in [/tmpRoot/]: abc, 6, 2"},
      // A number out of 32 bits is no version: its low bits would read 7321.
      {"unique=u\n", "majorversion=6\nminorversion=2\nbuildphase=1\nbuildnumber=4294974617\n",
       -1, 6, "fail to read buildnumber in " + version},
      {"unique=u\n",
       "majorversion=6\nminorversion=2\nbuildphase=1\nbuildnumber=7321\nproductversion=" +
           std::string(33, 'p') + "\n",
       0, 0, "fail to read porduct version in " + version},
  };
  for (const Case &c : cases) {
    LaySystem("/tmpRoot", c.conf, c.version);
    testbed::LogCursor log;
    UPDT_SYS_INFO info;
    int err = 0;
    // The error code starts at 0 in every case, so the last case also shows that an accepted
    // record leaves it at 0.
    EXPECT_EQ(UPDTGetSysInfo("/tmpRoot/", &info, &err), c.rc) << c.line;
    EXPECT_EQ(err, c.err) << c.line;
    auto lines = log.TextsOf("updater_util", 1);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0], c.line);
    // Only the last case is accepted. Its 33-character product version is logged and dropped,
    // leaving an empty string. A conf with no os_name reads as "ZEM".
    if (c.rc == 0) {
      EXPECT_STREQ(info.productversion, "");
      EXPECT_STREQ(info.os_name, "ZEM");
    }
  }
}

TEST(PatchInfo, ThePackageRecordCarriesItsSizesWhole) {
  LayPackage("/volume1/upd@te", std::string("unique=\"zarn_x86_orva\"\n") + kGoodVersion + kSizes);
  UPDT_PATCH_INFO info;
  int err = 0;
  ASSERT_EQ(UPDTGetPatchInfo("/volume1/upd@te", &info, &err), 0);
  EXPECT_STREQ(info.unique, "zarn_x86_orva");
  EXPECT_STREQ(info.productversion, "6.2");
  EXPECT_EQ(info.code, 602);
  EXPECT_EQ(info.build, 7321);
  EXPECT_EQ(info.buildphase, 3);
  // 5000000000LL must match exactly, which proves the size was held in 64 bits.
  EXPECT_EQ(info.extractsize, 5000000000LL);
  EXPECT_EQ(info.packageextractsize, 20);
  EXPECT_EQ(info.indexdbextractsize, 30);
  EXPECT_EQ(info.zarnhdpackimgextractsize, 40);
}

// Every case must fail with -1. A missing unique gives 9 and logs nothing; each other fault gives
// 7 and the one line named.
TEST(PatchInfo, EachUnusablePackageFileHasItsCodeAndLine) {
  const std::string dir = "/tmp/pkg";
  const std::string path = dir + "/VERSION";
  const std::string good = std::string("unique=u\n") + kGoodVersion + kSizes;
  // The good text is cut just before the zarnhdpackimgextractsize key, so every other key is still
  // present and only that size is missing.
  std::string noHdPack = good.substr(0, good.find("zarnhdpackimgextractsize"));
  struct Case {
    const char *name;
    std::string version;
    // Run after LayPackage to spoil the file it wrote. The "folder" case swaps the file for a
    // directory, and the "not owner-readable" case takes away the owner's read bit with 0044.
    void (*spoil)(const std::string &path);
    int err;
    std::string line;  // "" : nothing logged
  } cases[] = {
      {"empty", "", nullptr, 7, "the file [" + path + "]"},
      {"folder", "x", [](const std::string &p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       }, 7, "the file [" + path + "]"},
      {"not owner-readable", good, [](const std::string &p) { chmod(p.c_str(), 0044); }, 7,
       "the file [" + path + "]"},
      {"no unique", std::string(kGoodVersion) + kSizes, nullptr, 9, ""},
      {"no image pack size", noHdPack, nullptr, 7, "Fail to get zarnhdpack size"},
      {"no build", "unique=u\nmajorversion=6\nminorversion=2\nbuildphase=1\n", nullptr, 7,
       "Fail to read new build number"},
      // A negative size would lower the room the update asks for.
      {"negative size", std::string("unique=u\n") + kGoodVersion +
                            "extractsize=\"-5000000\"\npackageextractsize=\"20\"\n"
                            "indexdbextractsize=\"30\"\nzarnhdpackimgextractsize=\"40\"\n",
       nullptr, 7, "bad extract size of patch in [" + path + "]: -5000000, 20, 30, 40"},
      // A size beyond 64 bits is no room anyone can give: refused as a size.
      {"size out of 64 bits", std::string("unique=u\n") + kGoodVersion +
                                  "extractsize=\"99999999999999999999\"\npackageextractsize=\"20\"\n"
                                  "indexdbextractsize=\"30\"\nzarnhdpackimgextractsize=\"40\"\n",
       nullptr, 7,
       "bad extract size of patch in [" + path + "]: 99999999999999999999, 20, 30, 40"},
      {"bad code", std::string("unique=u\nmajorversion=0\nminorversion=99\nbuildphase=1\n"
                               "buildnumber=7321\n") + kSizes,
       nullptr, 7, "bad buildnumber or version of patch in [" + path + "]: 7321, 0, 99"},
  };
  for (const Case &c : cases) {
    LayPackage(dir, c.version);
    if (c.spoil != nullptr) c.spoil(path);
    testbed::LogCursor log;
    UPDT_PATCH_INFO info;
    int err = 0;
    EXPECT_EQ(UPDTGetPatchInfo(dir.c_str(), &info, &err), -1) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    // When no line is expected, zero lines are asked for, and the comparison with an empty vector
    // checks that nothing was logged.
    auto lines = log.TextsOf("updater_util", c.line.empty() ? 0 : 1);
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{c.line})
        << c.name;
  }
}

// The same version texts read as the system's and as the package's. The
// build phase is only shown, so a wide one keeps its low 32 bits; a number
// that the version gate compares and that does not fit its buffer refuses
// the record with a line that names its key.
TEST(VersionRecords, OnlyTheComparedNumbersMustFit) {
  const std::string sysVersion = "/tmpRoot///etc.defaults/VERSION";
  struct Case {
    const char *major, *minor, *phase, *build;
    // The low 32 bits of the phase are expected. For example, 4294967299 is 2^32 + 3 and reads as
    // 3, and -2147483649 reads as 2147483647.
    int32_t buildphase;            // of an accepted record
    std::string sysLine, patchLine;  // "" : accepted
  } cases[] = {
      {"6", "2", "4294967299", "7321", 3, "", ""},
      {"6", "2", "-2147483649", "7321", 2147483647, "", ""},
      {"6", "2", "9999999999999999", "7321", 1874919423, "", ""},
      {"6", "2", "1", "4294974617", 0, "fail to read buildnumber in " + sysVersion,
       "Fail to read new build number"},
      {"42949", "2", "1", "7321", 0, "fail to read major version in " + sysVersion,
       "Fail to read new major version"},
      {"6", "42949", "1", "7321", 0, "fail to read minor version in " + sysVersion,
       "Fail to read new minor version"},
  };
  // The same VERSION text is written in quoted form for both readers, so any difference in the
  // outcome comes from the reader and not from the input.
  for (const Case &c : cases) {
    std::string version = std::string("majorversion=\"") + c.major + "\"\nminorversion=\"" +
                          c.minor + "\"\nbuildphase=\"" + c.phase + "\"\nbuildnumber=\"" +
                          c.build + "\"\n";
    LaySystem("/tmpRoot", "unique=u\n", version);
    // The package also gets a unique and valid sizes, so only the version fields decide whether it
    // is accepted.
    LayPackage("/tmp/pkg", "unique=u\n" + version + kSizes);
    testbed::LogCursor log;
    UPDT_SYS_INFO sys;
    UPDT_PATCH_INFO patch;
    int sysErr = 0;
    int patchErr = 0;
    int sysRc = UPDTGetSysInfo("/tmpRoot/", &sys, &sysErr);
    int patchRc = UPDTGetPatchInfo("/tmp/pkg", &patch, &patchErr);
    // sysLine alone decides acceptance, because the system and the package must agree case by
    // case: both are accepted or both are refused.
    bool accepted = c.sysLine.empty();
    EXPECT_EQ(sysRc, accepted ? 0 : -1) << c.phase << " " << c.build;
    EXPECT_EQ(patchRc, accepted ? 0 : -1) << c.phase << " " << c.build;
    // A refusal gives 6 from the system reader and 7 from the package reader, matching the codes
    // in the two tests above.
    EXPECT_EQ(sysErr, accepted ? 0 : 6) << c.phase;
    EXPECT_EQ(patchErr, accepted ? 0 : 7) << c.phase;
    if (accepted) {
      EXPECT_EQ(sys.buildphase, c.buildphase) << c.phase;
      EXPECT_EQ(patch.buildphase, c.buildphase) << c.phase;
      EXPECT_EQ(sys.build, 7321);
      EXPECT_EQ(patch.code, 602);
      // An accepted record, even one whose phase was cut to 32 bits, logs nothing.
      EXPECT_EQ(log.TextsOf("updater_util", 0), std::vector<std::string>{}) << c.phase;
    } else {
      // Exactly two lines are expected. The system's line comes first because the system is read
      // first at 417.
      EXPECT_EQ(log.TextsOf("updater_util", 2),
                (std::vector<std::string>{c.sysLine, c.patchLine}))
          << c.major << " " << c.minor << " " << c.build;
    }
  }
}

// A null root or a null error pointer makes each reader return -1 and log "bad parameters". err
// keeps its 42 because neither call writes to it.
TEST(VersionRecords, MissingArgumentsLeaveTheErrorAlone) {
  UPDT_SYS_INFO sys;
  UPDT_PATCH_INFO patch;
  int err = 42;
  testbed::LogCursor log;
  EXPECT_EQ(UPDTGetSysInfo(nullptr, &sys, &err), -1);
  EXPECT_EQ(UPDTGetPatchInfo("/tmp", &patch, nullptr), -1);
  EXPECT_EQ(err, 42);
  EXPECT_EQ(log.TextsOf("updater_util", 2),
            (std::vector<std::string>{"bad parameters", "bad parameters"}));
}

}  // namespace
