// The per-thread lock-file table: its rows, and its cleaning in forked
// children and at thread exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "testbed/process.h"
#include "ylibc_lock.h"

namespace {

// fcntl(F_GETFD) returns -1 only when the descriptor is not open, so this probes a descriptor
// without reading, writing or closing it.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Opens a stream into entry i of the calling thread's table.
int OpenEntry(int i) {
  // Each thread gets its own table, so this fills a row of whichever thread calls OpenEntry.
  YLIBCFileLockTable* table = YLIBCFileLockTableGet();
  table[i].fp = fopen("/dev/null", "re");
  // The counts are set nonzero (3 and 2) so that a later check can tell which close path reset
  // which field.
  table[i].refCount = 3;
  table[i].lockCount = 2;
  // The descriptor is returned because the FILE pointer is cleared on close, so the descriptor is
  // all a caller has left to check afterwards.
  return fileno(table[i].fp);
}

TEST(FileLockTable, HoldsTheTwentyEightLockFilesInTableOrder) {
  const struct {
    uint32_t bit;
    const char* name;
  } rows[] = {
      {0x800, "lock_zarninfo"},        {0x10, "lock_pw"},
      {0x20, "lock_gr"},               {0x80, "lock_rc"},
      {0x100, "lock_host"},            {0x40, "lock_smb"},
      {0x200, "lock_exports"},         {0x400, "lock_nw"},
      {0x1000, "lock_apple"},          {0x2000, "lock_snmp"},
      {0x4000, "lock_win"},            {0x8000, "lock_tapebkp"},
      {0x10000, "lock_connect"},       {0x20000, "lock_usbidmap"},
      {0x40000, "lock_duseruid"},      {0x80000, "lock_dusergid"},
      {0x100000, "lock_fstab"},        {0x200000, "lock_hotswap"},
      {0x400000, "lock_space"},        {0x800000, "lock_ttys1"},
      {0x1000000, "lock_srvmgr"},      {0x2000000, "lock_zarnmount"},
      {0x4000000, "lock_lunbkptask"},  {0x8000000, "lock_lunbkp_env"},
      {0x10000000, "lock_pkg"},        {0x20000000, "lock_ftp_currlog"},
      {0x40000000, "lock_sshd_refernce"}, {0x80000000, "lock_sftp_currlog"},
  };
  // A fresh thread gets a table no earlier test has touched; the second Get returning the same
  // pointer shows the table stays put for the thread.
  std::thread([&] {
    YLIBCFileLockTable* table = YLIBCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(YLIBCFileLockTableGet(), table);
    // Rows are checked by index against rows[], whose bits are not in ascending order: row 0 holds
    // 0x800 and row 1 holds 0x10.
    for (int i = 0; i < 28; ++i) {
      EXPECT_EQ(table[i].lockBit, rows[i].bit) << i;
      EXPECT_EQ(std::string(table[i].path), std::string("/run/zarnsdk/lock/") + rows[i].name);
      EXPECT_EQ(table[i].fp, nullptr);
      EXPECT_EQ(table[i].refCount + table[i].lockCount, 0);
    }
    // After the 28 lock files comes a 29th row with no bit and an empty path.
    EXPECT_EQ(table[28].lockBit, 0u);
    EXPECT_STREQ(table[28].path, "");
  }).join();
}

TEST(FileLockTable, CloseAllClosesEveryFileAndReportsAFailedClose) {
  std::thread([] {
    YLIBCFileLockTable* table = YLIBCFileLockTableGet();
    int fd = OpenEntry(0);
    OpenEntry(27);
    // CloseAll returns 0 when every open row closes; it clears fp and refCount but leaves
    // lockCount at 2.
    EXPECT_EQ(YLIBCFileLockTableCloseAll(), 0);
    EXPECT_FALSE(IsOpen(fd));
    for (int i : {0, 27}) {
      EXPECT_EQ(table[i].fp, nullptr);
      EXPECT_EQ(table[i].refCount, 0);
      EXPECT_EQ(table[i].lockCount, 2) << "only the fork child handler resets it";
    }
    // A stream whose descriptor went away under it cannot be closed cleanly.
    close(OpenEntry(5));
    // The descriptor under row 5 was closed first, so that stream's fclose fails and CloseAll
    // returns -1, yet the row's fp is still cleared.
    EXPECT_EQ(YLIBCFileLockTableCloseAll(), -1);
    EXPECT_EQ(table[5].fp, nullptr);
  }).join();
}

TEST(FileLockTable, AForkedChildStartsWithNoneOfItsParentsFiles) {
  int fd = OpenEntry(3);
  YLIBCFileLockTable* table = YLIBCFileLockTableGet();
  // This runs on the main thread; the child returns 1 if any row still holds a file or a count,
  // and 2 if the inherited descriptor is still open.
  int rc = testbed::RunInChild([&] {
    for (int i = 0; i < 28; ++i) {
      if (table[i].fp != nullptr || table[i].refCount != 0 || table[i].lockCount != 0) return 1;
    }
    return IsOpen(fd) ? 2 : 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(table[3].fp, nullptr);
  EXPECT_EQ(table[3].lockCount, 2);
  EXPECT_TRUE(IsOpen(fd));
  // The main thread's table is emptied so that later tests in this process start with no row open.
  EXPECT_EQ(YLIBCFileLockTableCloseAll(), 0);
}

TEST(FileLockTable, AnEndingThreadHasItsFilesClosed) {
  int fd = -1;
  // fd is captured by reference and written inside the thread; after join, the thread's exit has
  // already closed it.
  std::thread([&] { fd = OpenEntry(10); }).join();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(IsOpen(fd));
}

}  // namespace
