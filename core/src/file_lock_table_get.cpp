// The per-thread table of lock files.
//
// The table lives behind a thread-specific-data key, so that each thread's
// files are closed when that thread ends. A forked child must not hold its
// parent's lock files: the fork child handler registered at start-up closes
// them in every child, whoever forks.

#include <pthread.h>

#include <cerrno>
#include <cstdlib>

#include "ylibc_error.h"
#include "ylibc_lock.h"
#include "ylibc_log.h"

namespace {

struct LockFile {
  uint32_t bit;
  const char *path;
};

#define LOCK_DIR "/run/zarnsdk/lock/"
// Table order, which is not bit order for the first rows.
constexpr LockFile kLockFiles[YLIBC_LOCK_TABLE_FILES] = {
    {0x800, LOCK_DIR "lock_zarninfo"},        {0x10, LOCK_DIR "lock_pw"},
    {0x20, LOCK_DIR "lock_gr"},               {0x80, LOCK_DIR "lock_rc"},
    {0x100, LOCK_DIR "lock_host"},            {0x40, LOCK_DIR "lock_smb"},
    {0x200, LOCK_DIR "lock_exports"},         {0x400, LOCK_DIR "lock_nw"},
    {0x1000, LOCK_DIR "lock_apple"},          {0x2000, LOCK_DIR "lock_snmp"},
    {0x4000, LOCK_DIR "lock_win"},            {0x8000, LOCK_DIR "lock_tapebkp"},
    {0x10000, LOCK_DIR "lock_connect"},       {0x20000, LOCK_DIR "lock_usbidmap"},
    {0x40000, LOCK_DIR "lock_duseruid"},      {0x80000, LOCK_DIR "lock_dusergid"},
    {0x100000, LOCK_DIR "lock_fstab"},        {0x200000, LOCK_DIR "lock_hotswap"},
    {0x400000, LOCK_DIR "lock_space"},        {0x800000, LOCK_DIR "lock_ttys1"},
    {0x1000000, LOCK_DIR "lock_srvmgr"},      {0x2000000, LOCK_DIR "lock_zarnmount"},
    {0x4000000, LOCK_DIR "lock_lunbkptask"},  {0x8000000, LOCK_DIR "lock_lunbkp_env"},
    {0x10000000, LOCK_DIR "lock_pkg"},        {0x20000000, LOCK_DIR "lock_ftp_currlog"},
    {0x40000000, LOCK_DIR "lock_sshd_refernce"}, {0x80000000, LOCK_DIR "lock_sftp_currlog"},
};
#undef LOCK_DIR

pthread_key_t g_tableKey;

// Closes the entry's stream if open; false when that close failed.
bool CloseEntry(YLIBCFileLockTable &entry) {
  if (entry.fp == nullptr) return true;
  bool closed = fclose(entry.fp) == 0;
  entry.fp = nullptr;
  return closed;
}

YLIBCFileLockTable *CurrentTable() {
  return static_cast<YLIBCFileLockTable *>(pthread_getspecific(g_tableKey));
}

__attribute__((constructor)) void YLIBCFileLockTableInit() {
  if (pthread_key_create(&g_tableKey, YLIBCFileLockTableFree) != 0) {
    YLIBC_LOG(LOG_ERR, "Failed to create key (%m)");
  }
  errno = pthread_atfork(nullptr, nullptr, YLIBCFileLockTableForkChild);
  if (errno != 0) YLIBC_LOG(LOG_ERR, "Failed to register fork handler (%m)");
}

}  // namespace

extern "C" {

ZARNCORE_API YLIBCFileLockTable *YLIBCFileLockTableGet(void) {
  if (YLIBCFileLockTable *table = CurrentTable()) return table;
  auto *table = static_cast<YLIBCFileLockTable *>(
      calloc(YLIBC_LOCK_TABLE_FILES + 1, sizeof(YLIBCFileLockTable)));
  if (table == nullptr) {
    YLIBC_LOG(LOG_ERR, "Failed to create lock table (%m)");
    YLIBC_ERR_SET(YLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (int i = 0; i < YLIBC_LOCK_TABLE_FILES; ++i) {
    table[i].lockBit = kLockFiles[i].bit;
    table[i].path = kLockFiles[i].path;
  }
  table[YLIBC_LOCK_TABLE_FILES].path = "";
  errno = pthread_setspecific(g_tableKey, table);
  if (errno != 0) {
    YLIBC_LOG(LOG_ERR, "Failed to set thread specific data (%m)");
    YLIBC_ERR_SET(errno == ENOMEM ? YLIBC_ERR_OUT_OF_MEMORY : YLIBC_ERR_SYSTEM);
    YLIBCFileLockTableFree(table);
    return nullptr;
  }
  return table;
}

ZARNCORE_API int YLIBCFileLockTableCloseAll(void) {
  YLIBCFileLockTable *table = YLIBCFileLockTableGet();
  if (table == nullptr) return -1;
  int rc = 0;
  for (YLIBCFileLockTable *entry = table; entry->lockBit != 0; ++entry) {
    entry->refCount = 0;
    if (!CloseEntry(*entry)) rc = -1;
  }
  return rc;
}

// Closing in the child closes only the child's descriptors; the parent's
// files and counters stay as they are.
ZARNCORE_API void YLIBCFileLockTableForkChild(void) {
  YLIBCFileLockTable *table = CurrentTable();
  if (table == nullptr) return;
  for (int i = 0; i < YLIBC_LOCK_TABLE_FILES; ++i) {
    CloseEntry(table[i]);
    table[i].refCount = 0;
    table[i].lockCount = 0;
  }
}

ZARNCORE_API void YLIBCFileLockTableFree(void *pTable) {
  auto *table = static_cast<YLIBCFileLockTable *>(pTable);
  if (table == nullptr) return;
  for (int i = 0; i < YLIBC_LOCK_TABLE_FILES; ++i) CloseEntry(table[i]);
  free(table);
}

}  // extern "C"
