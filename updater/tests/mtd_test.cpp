// Flash-partition lookups and the size adjustment, and the format request's
// refusals. This machine has no MTD device, so the driver's requests
// themselves cannot succeed here.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "updater_mtd.h"

namespace {

TEST(Mtd, LookupsIgnoreCase) {
  UPDT_FIS_ENTRY entries[3] = {};
  strcpy(entries[0].name, "RedBoot");
  strcpy(entries[1].name, "zImage");
  memset(entries[2].name, 'a', sizeof entries[2].name);  // not terminated
  EXPECT_EQ(GetIdxByName("ZIMAGE", entries, 3), 1);
  EXPECT_EQ(GetIdxByName(std::string(16, 'a').c_str(), entries, 3), -1);
  EXPECT_EQ(GetIdxByName("rd.gz", entries, 3), -1);
  EXPECT_EQ(GetIdxByName("zImage", entries, 0), -1);
  EXPECT_EQ(UPDTIsSkipPartition("fis directory"), 1);
  EXPECT_EQ(UPDTIsSkipPartition("Vendor"), 1);
  EXPECT_EQ(UPDTIsSkipPartition("zImage"), 0);
}

UPDT_BOOT_IMAGE Row(const char *name, int32_t start, int32_t balance) {
  return {name, name, start, 0, 4 * 100, balance, 0, 0, 0};
}

TEST(Mtd, AdjustmentMovesBlocksFromTheRichestPartition) {
  gEraseBlockSize = 100;
  UPDT_BOOT_IMAGE rows[] = {Row("RedBoot", 0, 0),     Row("zImage", 400, -1),
                            Row("rd.gz", 800, 0),     Row("hda1", 1200, 3),
                            Row("vendor", 1600, 0),   {}};
  ASSERT_EQ(ErrUPDTAdjustPartitionSize(rows, 5), 0);
  EXPECT_EQ(rows[1].partitionSize, 500);
  EXPECT_EQ(rows[2].start, 900);
  EXPECT_EQ(rows[3].start, 1300);
  EXPECT_EQ(rows[3].partitionSize, 300);
  EXPECT_EQ(rows[3].balance, 2);
  for (int i : {1, 2, 3}) EXPECT_EQ(rows[i].in_package, 1) << i;
  EXPECT_EQ(rows[0].in_package, 0);
  EXPECT_EQ(rows[4].start, 1600);

  UPDT_BOOT_IMAGE poor[] = {Row("RedBoot", 0, 0), Row("zImage", 400, -1), {}};
  testbed::LogCursor log;
  EXPECT_EQ(ErrUPDTAdjustPartitionSize(poor, 2), -1);
  bool seen = false;
  for (const auto &r : log.Since(1)) seen |= r.text.find("): negative balance") != std::string::npos;
  EXPECT_TRUE(seen);
}

TEST(Mtd, FormatRefusesAndFailsWithoutTheDevice) {
  int32_t sizes[8] = {};
  testbed::LogCursor log;
  EXPECT_EQ(UPDTMSysFormat(sizes, 7), -1);
  EXPECT_EQ(UPDTMSysFormat(sizes, 8), -1);  // no "/dev/mtd0"
  // A plain file in its place refuses the driver's requests.
  testbed::WriteFile("/dev/mtd0", "");
  EXPECT_EQ(UPDTMSysFormat(sizes, 8), -1);
  std::vector<std::string> texts;
  for (const auto &r : log.Since(3)) {
    if (r.text.rfind("UPDTMSysFormat(", 0) == 0) texts.push_back(r.text.substr(r.text.find("): ") + 3));
  }
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "parameter error");
  EXPECT_EQ(texts[1], "failed to open /dev/mtd0, errno = 2");
  EXPECT_EQ(texts[2], "failed to format, errno = 25");
}

}  // namespace
