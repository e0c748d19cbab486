// Linked against the static archive, as the updater is: the two fork
// handlers must be registered before main there too, so that every child
// of any fork starts with the popen lock free and no lock file open.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "proc_popen.h"
#include "testbed/process.h"
#include "ylibc_lock.h"
#include "ylibc_popen.h"

namespace {

TEST(ForkHandlersStatic, AChildForkedWhileThePopenLockIsHeldCanStillPopen) {
  YLIBCPopenListLock();  // as another thread would hold it at the fork
  int rc = testbed::RunInChild([] {
    alarm(10);  // a lock left held would spin until then
    FILE* fp = YLIBCPopen("/bin/echo", "r", "child", nullptr);
    if (fp == nullptr) return 1;
    char line[16] = {};
    bool read = fgets(line, sizeof line, fp) != nullptr;
    if (YLIBCPclose(fp) != 0 || !read) return 2;
    return strcmp(line, "child\n") == 0 ? 0 : 3;
  });
  YLIBCPopenListUnlock();
  EXPECT_EQ(rc, 0);
}

TEST(ForkHandlersStatic, AChildOfAPlainForkHoldsNoLockFile) {
  YLIBCFileLockTable* table = YLIBCFileLockTableGet();
  ASSERT_NE(table, nullptr);
  table[7].fp = fopen("/dev/null", "re");
  table[7].lockCount = 1;
  EXPECT_EQ(testbed::RunInChild([&] {
              return table[7].fp == nullptr && table[7].lockCount == 0 ? 0 : 1;
            }),
            0);
  EXPECT_NE(table[7].fp, nullptr);
  EXPECT_EQ(YLIBCFileLockTableCloseAll(), 0);
}

}  // namespace
