// The pre-update check against a laid system: its version files, volumes on
// tmpfs, packages, service configuration and host tool stand-ins. The edition
// probe keeps its first answer per process, so every case runs in a child.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testbed/files.h"
#include "testbed/process.h"
#include "updater_settings.h"
#include "updater_util.h"

namespace {

namespace fs = std::filesystem;

// The file UPDTPreCheck leaves its answer in, as a can_continue line and a reason line.
const char kResult[] = "/tmp/customized_reason";
const std::string kPackage = "/tmp/pkg";
const std::string kItem = "<li style=\"list-style-position: inside;\">";
// Short words stand in for each reason, so expected results stay readable. not_enough_version
// carries the one %s, which receives "ZEM " plus the minimum release.
const char kStrings[] =
    "not_enough_version=\"Please update to %s first.\"\n"
    "full_volume_desc=\"FULL\"\nldap_with_qorv_desc=\"LDAP\"\n"
    "incompatible_desc=\"INC\"\nnever_support_desc=\"NEVER\"\n";

// The fields of a VERSION file; buildphase is always "1" here.
std::string System(int major, int minor, int build) {
  return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" +
         std::to_string(minor) + "\"\nbuildphase=\"1\"\nbuildnumber=\"" + std::to_string(build) +
         "\"\n";
}

std::string Result(const std::string &canContinue, const std::string &reason) {
  return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

// The size is given in MiB and shifted to bytes, e.g. 64 << 20 = 67108864.
void Volume(const std::string &path, size_t mib) {
  testbed::MountTmpfs(path, mib << 20);
}

// A package counts as enabled through an empty "enabled" file under its folder in /var/packages.
void EnablePackage(const std::string &id) {
  fs::create_directories("/var/packages/" + id);
  testbed::WriteFile("/var/packages/" + id + "/enabled", "");
}

// The device supports HA and runs it; only the role file makes the node active, and without it the
// check returns 0 at once.
void HaNode(bool active) {
  testbed::WriteFile("/etc.defaults/zarninfo.conf", "unique=\"u\"\nsupport_ha=\"yes\"\n");
  testbed::WriteFile("/etc/zarninfo.conf", "runha=\"yes\"\n");
  if (active) testbed::WriteFile("/tmp/ha_role_active", "");
}

// Root's progress file, which every update leaves readable by all, under a
// second name at the HA marker: where the kernel lets anyone hard-link what
// they can read, a local user can make it so (root makes it here, as the
// kernel's guard is on). A passive node would skip every check.
void ProgressLinkedAtTheHaMarker() {
  testbed::WriteFile("/tmp/update.progress", "R:0:      ");
  ASSERT_EQ(chmod("/tmp/update.progress", 0644), 0);
  // The link shares the progress file's inode, so the marker exists with root's owner and mode
  // 0644, and the check must still block.
  ASSERT_EQ(link("/tmp/update.progress", "/tmp/.ha.running"), 0);
}

void LdapServerEnabled() {
  fs::create_directories("/usr/zarn/etc/zarnservice.d");
  testbed::WriteFile("/usr/zarn/etc/zarnservice.d/ldap-server.cfg",
                     R"({"auto_start": "yes", "init_job_map": {"upstart": ["ldap-server"]}})");
}

// The virtual-machine edition with a host tool that answers the host's
// version query with zem and its package query with the exit code package.
void OrvaHost(const std::string &zem, int package) {
  testbed::WriteFile("/etc.defaults/zarninfo.conf", "unique=\"u\"\nzarnbios=\"tolx64\"\n");
  // The host version query prints zem and exits 0. Any other call prints a package version only
  // when package is 0, then exits with package as its status.
  testbed::WriteScript("/usr/zarn/bin/zarnorvatool",
                       "#!/bin/sh\n[ \"$1\" = --host-zem-version-get ] && echo '" + zem +
                           "' && exit 0\n" + (package == 0 ? "echo '{\"version\":\"1.2.0-7405\"}'\n" : "") +
                           "exit " + std::to_string(package) + "\n");
}

void LayBase() {
  // Each detach is ignored when nothing is mounted; MNT_DETACH also lets go of a busy tmpfs.
  for (const char *v : {"/volume1", "/volumeUSB1"}) umount2(v, MNT_DETACH);
  // The HA markers, the package state and /etc/zarninfo.conf are cleared, so only the default
  // zarninfo.conf with unique="u" remains.
  for (const char *p : {"/tmp/pkg", "/var/packages", "/usr/zarn/etc/zarnservice.d", kResult,
                        "/tmp/.ha.running", "/tmp/.ha.not.running", "/tmp/ha_role_active",
                        "/etc/zarninfo.conf"}) {
    fs::remove_all(p);
  }
  fs::create_directories("/etc.defaults");
  testbed::WriteFile("/etc.defaults/zarninfo.conf", "unique=\"u\"\n");
  testbed::WriteFile("/etc.defaults/VERSION", System(6, 2, 8000));
  fs::create_directories(kPackage + "/texts/enu");
  testbed::WriteFile(kPackage + "/texts/enu/strings", kStrings);
  // The package is 7.0-9000 against the system's 6.2-8000, so the version gate passes unless a
  // case rewrites a file.
  testbed::WriteFile(kPackage + "/VERSION",
                     "unique=\"u\"\n" + System(7, 0, 9000) +
                         "extractsize=\"1\"\npackageextractsize=\"1024\"\n"
                         "indexdbextractsize=\"1\"\nzarnhdpackimgextractsize=\"1\"\n");
  // The updater path sits inside kPackage, so strings come from kPackage/texts/<language>/strings.
  snprintf(gUpdtSettings.szUpdaterPath, sizeof(gUpdtSettings.szUpdaterPath), "%s/updater",
           kPackage.c_str());
  snprintf(gUpdtSettings.szLanguage, sizeof(gUpdtSettings.szLanguage), "enu");
}

// name labels each failure; lay runs after the base layout; rc is the expected return value of
// UPDTPreCheck.
struct Case {
  const char *name;
  std::function<void()> lay;
  int rc;
  std::string result;  // the whole result file afterwards
};

// Each case starts from LayBase, so state left by one case never reaches the next. The result file
// is seeded with "stale\n" before the case's own setup runs. A case that expects "stale\n"
// therefore proves nothing touched the file, while "<missing>" proves the file was removed and
// nothing was written again.
void Check(const Case &c) {
  LayBase();
  testbed::WriteFile(kResult, "stale\n");
  c.lay();
  EXPECT_EQ(testbed::RunInChild([] { return UPDTPreCheck(); }), c.rc) << c.name;
  EXPECT_EQ(testbed::ReadFile(kResult), c.result) << c.name;
}

const std::string kRoom = "";  // a result without objection

// Every case here either ends before any result is written or, for the passive node, leaves the
// seeded file alone with return 0.
TEST(PreCheck, StopsEarlyWithoutAResultWhereNothingCanBeExplained) {
  const Case cases[] = {
      {"passive HA node", [] { HaNode(false); }, 0, "stale\n"},
      {"no strings in the language",
       [] { snprintf(gUpdtSettings.szLanguage, sizeof(gUpdtSettings.szLanguage), "fre"); }, 62,
       "<missing>"},
      {"host too old", [] { OrvaHost(R"({"buildnumber":7000,"smallfixnumber":0})", 0); }, 59,
       "<missing>"},
      {"host package too old", [] { OrvaHost(R"({"buildnumber":7300,"smallfixnumber":0})", 1); },
       63, "<missing>"},
      {"host unreadable", [] { OrvaHost("nonsense", 0); }, 60, "<missing>"},
      {"system version unreadable", [] { fs::remove("/etc.defaults/VERSION"); }, 62, "<missing>"},
      {"package version unreadable", [] { fs::remove(kPackage + "/VERSION"); }, 62, "<missing>"},
  };
  for (const Case &c : cases) Check(c);
}

// Each system version maps to the release the message names, e.g. 6.0-7000 must reach "6.0-7321".
TEST(PreCheck, AnOldSystemIsToldWhichReleaseToReachFirst) {
  struct Version {
    int major, minor, build;
    const char *minimum;
  } versions[] = {
      {6, 0, 7000, "6.0-7321"}, {5, 2, 5564, "5.2-5565"}, {4, 2, 5000, "4.3"},
      {4, 3, 5000, "5.0"},      {5, 0, 5565, "6.0-7321"}, {2, 0, 100, "2.1"},
  };
  for (const Version &v : versions) {
    // The lambda captures v by reference; this is sound because Check runs it before the loop
    // moves on.
    Check({v.minimum, [&] { testbed::WriteFile("/etc.defaults/VERSION", System(v.major, v.minor, v.build)); },
           62, Result("no", std::string("Please update to ZEM ") + v.minimum + " first.")});
  }
  // The package's text is never taken as a format of its own.
  Check({"conversions in the text",
         [] {
           // The traced result keeps %d and %n as text, puts the version in place of %s and turns
           // %% into one %.
           testbed::WriteFile(kPackage + "/texts/enu/strings", "not_enough_version=\"%d %n %s%%\"\n");
           // Build 7320 is one below the 6.0-7321 minimum.
           testbed::WriteFile("/etc.defaults/VERSION", System(6, 0, 7320));
         },
         62, Result("no", "%d %n ZEM 6.0-7321%")});
}

TEST(PreCheck, HardConditionsBlockTheUpdate) {
  // The @iSCSI/LUN configuration lists one LUN, while the @iSCSITrg one lists none. A 50 MiB
  // volume reports FULL with the volume named; 200 MiB passes.
  auto lunVolume = [](size_t mib) {
    Volume("/volume1", mib);
    fs::create_directories("/volume1/@iSCSITrg");
    fs::create_directories("/volume1/@iSCSI/LUN");
    testbed::WriteFile("/volume1/@iSCSITrg/iscsi_lun.conf", "; no LUN\n");
    testbed::WriteFile("/volume1/@iSCSI/LUN/iscsi_lun.conf", "[lun1]\nsize=1\n");
  };
  const Case cases[] = {
      {"LUNs on a full volume", [&] { lunVolume(50); }, 62, Result("no", "FULL<br>[/volume1]")},
      {"LUNs on a volume with room", [&] { lunVolume(200); }, 0, Result("yes", kRoom)},
      {"LUNs on a full volume, another name of root's file at the HA marker",
       [&] {
         lunVolume(50);
         // The progress file's second name at the HA marker does not make the node count as
         // passive; the full volume still blocks.
         ProgressLinkedAtTheHaMarker();
       },
       62, Result("no", "FULL<br>[/volume1]")},
      {"LDAP server on an old HA node",
       [] {
         HaNode(true);
         LdapServerEnabled();
         // Builds up to 15016 block an enabled LDAP server on an active HA node; 15017 passes.
         testbed::WriteFile("/etc.defaults/VERSION", System(6, 2, 15016));
       },
       62, Result("no", "LDAP<br>")},
      {"LDAP server on a newer HA node",
       [] {
         HaNode(true);
         LdapServerEnabled();
         testbed::WriteFile("/etc.defaults/VERSION", System(6, 2, 15017));
       },
       0, Result("yes", kRoom)},
      {"LDAP server without HA",
       [] {
         // Without HA the same LDAP server and build pass.
         LdapServerEnabled();
         testbed::WriteFile("/etc.defaults/VERSION", System(6, 2, 15016));
       },
       0, Result("yes", kRoom)},
  };
  for (const Case &c : cases) Check(c);
}

// Soft reasons keep can_continue=yes, yet any reason turns the return into 62; an empty reason
// returns 0.
TEST(PreCheck, SoftConditionsOnlyInform) {
  const Case cases[] = {
      {"nothing to say", [] { Volume("/volume1", 64); }, 0, Result("yes", kRoom)},
      {"one incompatible package",
       [] {
         Volume("/volume1", 64);
         EnablePackage("Quendo Stream Host");
       },
       62, Result("yes", "INC" + kItem + "Quendo</li><br>")},
      {"both lists",
       [] {
         Volume("/volume1", 64);
         EnablePackage("Tirvalo");
         EnablePackage("Braskel");
         EnablePackage("KestaLine");
       },
       62,
       Result("yes", "INC" + kItem + "Tirvalo</li>" + kItem + "Braskel</li><br>NEVER" + kItem +
                         "Kesta Line</li><br>")},
      {"exactly twice the packages free", [] { Volume("/volume1", 2); }, 62,
       Result("yes", "FULL<br>")},
      {"only an external volume", [] { Volume("/volumeUSB1", 1); }, 0, Result("yes", kRoom)},
      {"no room and a package",
       [] {
         Volume("/volume1", 1);
         EnablePackage("GravenWard");
       },
       62, Result("yes", "NEVER" + kItem + "Graven Ward</li><br>FULL<br>")},
  };
  for (const Case &c : cases) Check(c);
  // Unmounts and clears what the last case laid for whatever runs after.
  LayBase();
}

}  // namespace
