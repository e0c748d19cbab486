// The shared library maps ICU only when a Unicode helper is first called:
// the daemons link it, lock every mapped page and never call those helpers.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ylibc_unicode.h"

namespace {

bool IcuMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libicu") != std::string::npos) return true;
  }
  return false;
}

TEST(UnicodeLazyLoad, IcuIsMappedOnFirstUseAndWorks) {
  ASSERT_FALSE(IcuMapped()) << "ICU is mapped before any Unicode helper ran";
  char upper[16];
  ASSERT_EQ(YLIBCUnicodeUTF8StrUpper("stra\xc3\x9f" "e", upper, sizeof upper), 7);
  EXPECT_STREQ(upper, "STRASSE");
  EXPECT_EQ(YLIBCUnicodeUTF8StrCaseCmp("\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"), 0);
  EXPECT_TRUE(IcuMapped());
}

}  // namespace
