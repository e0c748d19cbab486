// A test that covers a folder keeps the project's trees under it reachable:
// their files at their own paths, and its working folder inside them.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/project_trees.h"

namespace {

void Detach() {
  if (umount2("/tmp", MNT_DETACH) != 0) _exit(10);
  testbed::MountTmpfs("/tmp", 1 << 20);
}

void MountOver() { testbed::MountTmpfs("/tmp", 1 << 20); }

TEST(ProjectTrees, StayReachableWhenTheirFolderIsCovered) {
  const struct {
    const char* name;
    void (*cover)();
  } covers[] = {{"taken off, then a new one", Detach}, {"another mounted over", MountOver}};
  for (const auto& c : covers) {
    EXPECT_EQ(testbed::RunInChild([&] {
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                  return 1;
                }
                std::filesystem::create_directories("/tmp/tree/build/sub");
                testbed::WriteFile("/tmp/tree/build/sub/file", "kept");
                testbed::WriteFile("/tmp/marker", "covered");
                // The build tree inside the source tree comes along with it; a
                // tree elsewhere is left alone.
                setenv("SANDBOX_TREES", "/usr/share:/tmp/tree:/tmp/tree/build", 1);
                if (chdir("/tmp/tree/build/sub") != 0) return 2;
                testbed::CoverKeepingProjectTrees("/tmp", c.cover);
                if (testbed::ReadFile("/tmp/marker") != "<missing>") return 3;
                if (testbed::ReadFile("/tmp/tree/build/sub/file") != "kept") return 4;
                char cwd[PATH_MAX];
                if (getcwd(cwd, sizeof cwd) == nullptr || std::string(cwd) != "/tmp/tree/build/sub") {
                  return 5;
                }
                if (testbed::ReadFile("file") != "kept") return 6;
                if (testbed::CountEntriesWithPrefix("/", ".testbed-trees-") != 0) return 7;
                return 0;
              }),
              0)
        << c.name;
  }
}

}  // namespace
