// The factory partition's verification on a real ext2 partition, and the
// update step that this platform's models need nothing of.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/syslog_capture.h"
#include "updater_factory.h"

namespace {

namespace fs = std::filesystem;

class Factory : public bootfix::BootPartitions {
 protected:
  // grub/ and the partition's root each hold one file and its list line.
  void LayLists() {
    Mount(1);
    fs::create_directories("/tmp/bootmnt/boot/grub");
    testbed::WriteFile("/tmp/bootmnt/boot/grub/grub.conf", "menu\n");
    testbed::WriteFile("/tmp/bootmnt/boot/grub/checksum.zarn",
                       bootfix::EntryLine("/tmp/bootmnt/boot/grub", "grub.conf"));
    testbed::WriteFile("/tmp/bootmnt/zImage", "kernel\n");
    testbed::WriteFile("/tmp/bootmnt/checksum.zarn", bootfix::EntryLine("/tmp/bootmnt", "zImage"));
  }
};

TEST_F(Factory, VerifiesWhatTheMaskNamesFolderFirst) {
  LayLists();
  EXPECT_EQ(ZARNFactoryVerifyPatch(1), 0);
  EXPECT_EQ(ZARNFactoryVerifyPatch(2), 0);
  EXPECT_EQ(ZARNFactoryVerifyPatch(3), 0);
  testbed::LogCursor log;
  EXPECT_EQ(ZARNFactoryVerifyPatch(0), -1);
  // A changed kernel fails the whole-partition check only.
  testbed::WriteFile("/tmp/bootmnt/zImage", "kernel2");
  EXPECT_EQ(ZARNFactoryVerifyPatch(1), 0);
  EXPECT_EQ(ZARNFactoryVerifyPatch(2), -1);
  // A changed grub.conf fails mask 3 at the folder, before the root.
  testbed::WriteFile("/tmp/bootmnt/boot/grub/grub.conf", "menu2");
  log.Reset();
  EXPECT_EQ(ZARNFactoryVerifyPatch(3), -1);
  std::vector<std::string> lines;
  for (const auto &r : log.Since(1)) {
    if (r.text.rfind("ZARNFactoryVerifyPatch(", 0) == 0) lines.push_back(r.text);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("): fail to verify checksum."), std::string::npos);
}

TEST_F(Factory, NoModelNeedsTheUpgradeAndThePartitionIsLeftFree) {
  testbed::LogCursor log;
  EXPECT_EQ(testbed::RunInChild([] {
              int failed = -1;
              if (UPDTFactoryUpgrade(&failed) != 0 || failed != 0) return 1;
              if (bootfix::Mounted(bootfix::kBootMnt)) return 2;
              if (bootfix::SemValue() != 1) return 3;
              return UPDTFactoryUpgrade(nullptr) == 21 && bootfix::SemValue() == 1 ? 0 : 4;
            }),
            0);
  // Without the BIOS driver the model text cannot be read; still 0.
  auto lines = log.TextsOf("updater_factory", 2);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Failed to get HW version");
  EXPECT_EQ(lines[1], "Error parameter");
  log.Reset();
  EXPECT_EQ(UPDTSkipBiosUpgrade(), 0);
  EXPECT_EQ(UPDTSkipBiosUpgrade2(), 0);
  EXPECT_EQ(log.TextsOf("updater_factory", 2),
            std::vector<std::string>(2, "Skip BIOS upgrade with this platform."));
}

}  // namespace
