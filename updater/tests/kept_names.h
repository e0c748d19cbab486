// What a local user, or an earlier run, may have left at the names where
// the updater keeps a payload off its staged name, shared by the staging
// tests and the program's.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testbed/files.h"
#include "testbed/process.h"

namespace kept_names {

inline constexpr char kVolume[] = "/volume1";

// At the kept names of the archive on a volume anyone may write (1777).
enum class At { kNothing, kRootsEarlierCopy, kUserFiles, kUserLink };

inline void Lay(At what) {
  const std::string kept = std::string(kVolume) + "/ZarnUpgrade.tar.gz.kept";
  switch (what) {
    case At::kNothing:
      break;
    case At::kRootsEarlierCopy:
      testbed::WriteFile(kept, "kept earlier");
      break;
    case At::kUserFiles:  // every name the updater used to try
      ASSERT_EQ(testbed::RunAsNobody([&] {
                  for (int n = 0; n < 100; ++n) {
                    std::string name = n == 0 ? kept : kept + "." + std::to_string(n);
                    if (creat(name.c_str(), 0644) < 0) return 1;
                  }
                  return 0;
                }),
                0);
      break;
    case At::kUserLink:
      testbed::WriteFile("/tmp/root-only", "root's");
      ASSERT_EQ(chmod("/tmp/root-only", 0600), 0);
      ASSERT_EQ(testbed::RunAsNobody([&] { return symlink("/tmp/root-only", kept.c_str()); }), 0);
      break;
  }
}

// Each thing left at the kept names is there as it was: nothing written
// over, followed or removed.
inline void ExpectAsLaid(At what, const std::string &why) {
  const std::string kept = std::string(kVolume) + "/ZarnUpgrade.tar.gz.kept";
  struct stat st;
  if (what == At::kRootsEarlierCopy) {
    EXPECT_EQ(testbed::ReadFile(kept), "kept earlier") << why;
  } else if (what == At::kUserFiles) {
    for (int n = 0; n < 100; ++n) {
      std::string name = n == 0 ? kept : kept + "." + std::to_string(n);
      ASSERT_EQ(lstat(name.c_str(), &st), 0) << why << ": " << name;
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size == 0 && st.st_uid == testbed::kNobody) << name;
    }
  } else if (what == At::kUserLink) {
    ASSERT_EQ(lstat(kept.c_str(), &st), 0) << why;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << why;
    EXPECT_EQ(testbed::ReadFile("/tmp/root-only"), "root's") << why;
  }
}

// The one name the run added for the archive: "<staged>.kept" when that was
// free, else "<staged>.kept.<16 hex digits>".
inline std::string Added(const std::vector<std::string> &before,
                          const std::vector<std::string> &after) {
  std::vector<std::string> added;
  for (const std::string &name : after) {
    if (name.rfind("ZarnUpgrade.tar.gz.kept", 0) == 0 &&
        std::find(before.begin(), before.end(), name) == before.end()) {
      added.push_back(name);
    }
  }
  return added.size() == 1 ? added[0] : "<" + std::to_string(added.size()) + " names>";
}

inline bool IsRandom(const std::string &name) {
  const std::string base = "ZarnUpgrade.tar.gz.kept.";
  return name.size() == base.size() + 16 && name.rfind(base, 0) == 0 &&
         name.find_first_not_of("0123456789abcdef", base.size()) == std::string::npos;
}

}  // namespace kept_names
