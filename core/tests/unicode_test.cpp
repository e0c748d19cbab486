// Unicode case mapping through ICU: growth of the upper-cased text, exact
// fits, ill-formed input and the root collator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ylibc_error.h"
#include "ylibc_unicode.h"

namespace {

struct UpperCase {
  const char* in;
  int size;
  int rc;
  const char* out;  // expected dst; nullptr = untouched
};

TEST(UnicodeUpper, MapsFullUnicodeCase) {
  const UpperCase cases[] = {
      {"straße", 32, 7, "STRASSE"},
      // U+0390 becomes three code units: the UTF-16 mapping must retry.
      {"\xCE\x90", 32, 6, "\xCE\x99\xCC\x88\xCC\x81"},
      {"abc", 0, 3, nullptr},
      {"abc", 3, 3, ""},
      {"abc", 4, 3, "ABC"},
      {"", 4, 0, ""},
      {"\xC3\x28", 8, -1, nullptr},
      {"\xFF", 8, -1, nullptr},
  };
  for (const UpperCase& c : cases) {
    char dst[32] = "untouched";
    YLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(YLIBCUnicodeUTF8StrUpper(c.in, c.size ? dst : nullptr, c.size), c.rc)
        << testing::PrintToString(c.in) << " size " << c.size;
    EXPECT_STREQ(dst, c.out ? c.out : "untouched") << testing::PrintToString(c.in);
    if (c.rc < 0) {
      EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_UNICODE);
    }
  }
  EXPECT_EQ(YLIBCUnicodeUTF8StrUpper(nullptr, nullptr, 0), -1);
  EXPECT_EQ(YLIBCUnicodeUTF8StrUpper("a", nullptr, 4), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
}

TEST(UnicodeUpper, Utf16GrowsTheCallersBlockAndAlwaysTerminates) {
  const UChar abc[] = {u'a', u'b', u'c', 0};
  // Three code units exactly fill a block of three: no room for the NUL.
  UChar* dst = static_cast<UChar*>(malloc(3 * sizeof(UChar)));
  EXPECT_EQ(YLIBCUnicodeUTF16StrUpper(abc, &dst, 3), 3);
  EXPECT_EQ(std::u16string(dst), u"ABC");
  free(dst);
  EXPECT_EQ(YLIBCUnicodeUTF16StrUpper(abc, nullptr, 3), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
}

TEST(UnicodeCaseCmp, IgnoresCaseButNotAccents) {
  const struct {
    const char* a;
    const char* b;
    int rc;
  } cases[] = {{"abc", "ABC", 0},     {"straße", "STRASSE", 0}, {"abc", "abd", -1},
               {"b", "A", 1},         {"resume", "résumé", -1}, {"\xC3\x28", "a", -2}};
  for (const auto& c : cases) {
    EXPECT_EQ(YLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), c.rc) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(YLIBCUnicodeUTF8StrCaseCmp("a", nullptr), -2);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  EXPECT_NE(YLIBCUnicodeOpenCollator(), nullptr);
  EXPECT_EQ(YLIBCUnicodeOpenCollator(), YLIBCUnicodeOpenCollator());
}

}  // namespace
