// Frames in and out of the channel's System V message queues.
//
// Nothing is cached between calls: every operation looks its queue up afresh,
// because either daemon's start deletes and re-creates a queue that is not
// root's own, and the next call must find the new one. The look-up, sending,
// receiving and dropping an oversized message run inside the root-privilege
// bracket, so a requester whose effective ids are not root still reaches the
// 0600 queues that root created. Removing a queue, setting its capacity and
// trimming expired frames (VMCommMsgClear, VMCommInitMsgQueue,
// VMCommCheckExpiredMessage, and ReadQueueStatus that the last two use) run
// with the caller's own ids: on root's queues only a caller that is root, as
// the daemons are, gets them done.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vmcomm.h"
#include "vmcomm_log.h"
#include "ylibc_file.h"
#include "ylibc_own.h"

namespace {

// The root-privilege bracket. Entering switches the effective group, then the
// effective user, to root; leaving puts back what was there. Each switch that
// sets an id to 0 is logged: a process that reaches root through here should
// show in the security log. Afterwards errno tells only how the bracket went
// (0, or EPERM after a failed switch); the guarded call's own error must be
// saved inside the bracket.
struct SavedIds {
  uid_t euid;
  gid_t egid;
  bool entryFailed;
};

const char *ErrorText(int err, char *buf, size_t size) {
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(err, buf, size);
}

bool Switch(bool user, uid_t value, const char *step) {
  int rc = user ? setresuid(static_cast<uid_t>(-1), value, static_cast<uid_t>(-1))
                : setresgid(static_cast<gid_t>(-1), value, static_cast<gid_t>(-1));
  const char *which = user ? "resuid" : "resgid";
  if (rc != 0) {
    char buf[1024];
    VMCOMM_LOG(LOG_AUTH | LOG_ERR, "ERROR: set%s(%d, %d, %d) [%s]", which, -1,
               static_cast<int>(value), -1, ErrorText(errno, buf, sizeof buf));
    errno = EPERM;
    VMCOMM_LOG(LOG_AUTH | LOG_ERR, "ERROR: %s", step);
    errno = EPERM;
    return false;
  }
  if (value == 0) {
    VMCOMM_LOG(LOG_AUTH | LOG_INFO, "WARNING: set%s(%d, %d, %d)", which, -1, 0, -1);
  }
  return true;
}

SavedIds ENTERCriticalSection() {
  SavedIds saved{geteuid(), getegid(), true};
  if (saved.egid != 0 && !Switch(false, 0, "ENTERCriticalSection")) return saved;
  if (saved.euid != 0 && !Switch(true, 0, "ENTERCriticalSection")) return saved;
  saved.entryFailed = false;
  errno = 0;
  return saved;
}

void LEAVECriticalSection(const SavedIds &saved) {
  bool userChanged = geteuid() != saved.euid;
  bool groupChanged = getegid() != saved.egid;
  if (!userChanged && !groupChanged) {
    // Nothing to put back; a failed entry still has to show in errno.
    errno = saved.entryFailed ? EPERM : 0;
    return;
  }
  // Only root may set the group back, so regain the user first.
  if (userChanged && !Switch(true, 0, "LEAVECriticalSection")) return;
  if (groupChanged && !Switch(false, saved.egid, "LEAVECriticalSection")) return;
  if (userChanged && !Switch(true, saved.euid, "LEAVECriticalSection")) return;
  errno = saved.entryFailed ? EPERM : 0;
}

class RootBracket {
 public:
  RootBracket() : saved_(ENTERCriticalSection()) {}
  ~RootBracket() { LEAVECriticalSection(saved_); }
  RootBracket(const RootBracket &) = delete;
  RootBracket &operator=(const RootBracket &) = delete;

 private:
  SavedIds saved_;
};

// Run inside the bracket. A caller that is root there would be served by
// any queue at the key, and the keys are public: a queue that a local user
// made at one in a moment when none stood (before the daemons' first start,
// or after a start removed a queue that was not root's) would carry root's
// requests to that user and the user's forged answers back. Such a queue is
// never used; the daemons' start removes it. True when the queue is not
// root's own.
bool QueueIsForeign(int id, struct ipc_perm *perm) {
  if (geteuid() != 0) return false;  // the kernel's own permission check applies
  struct msqid_ds ds;
  if (msgctl(id, IPC_STAT, &ds) != 0) {
    perm->uid = perm->cuid = static_cast<uid_t>(-1);
    return true;
  }
  *perm = ds.msg_perm;
  return YLIBCOwnIpcPermIsRoots(perm) != 1;
}

constexpr int kTrimAbove = 70;  // more frames than this waiting: nobody takes them
constexpr int kTrimCount = 50;

int GetQueueIdOrLog(int key) {
  int id = VMCommMsgGetId(key);
  if (id < 0) VMCOMM_LOG(LOG_ERR, "Failed to get message id with key [%d]", key);
  return id;
}

bool ReadQueueStatus(int id, struct msqid_ds *ds) {
  if (msgctl(id, IPC_STAT, ds) == 0) return true;
  VMCOMM_LOG(LOG_ERR, "Failed to get message status");
  return false;
}

// A message longer than a frame body at the head of a queue would make every
// later receive fail with E2BIG for ever; take it out, cut, and drop it.
void DropOversizedMessage(int id, long msgtyp) {
  VMCommMessage scratch;
  ssize_t got;
  {
    RootBracket bracket;
    got = msgrcv(id, &scratch, VMCOMM_MSG_BODY_SIZE, msgtyp, IPC_NOWAIT | MSG_NOERROR);
  }
  if (got >= 0) {
    VMCOMM_LOG(LOG_ERR, "Dropped oversized message from message queue [%d]", id);
  }
}

}  // namespace

extern "C" {

VMCOMM_API int VMCommMsgGetId(int key) {
  key_t ipcKey;
  int savedErrno;
  {
    RootBracket bracket;
    ipcKey = ftok(VMCOMM_KEY_FILE, key);
    savedErrno = errno;
  }
  if (ipcKey < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to get key [%d]: %s", key, strerror(savedErrno));
    return -1;
  }
  int id;
  struct ipc_perm perm {};
  bool foreign;
  {
    RootBracket bracket;
    id = msgget(ipcKey, IPC_CREAT | 0600);
    savedErrno = errno;
    foreign = id >= 0 && QueueIsForeign(id, &perm);
  }
  if (id < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to get message queue: %s", strerror(savedErrno));
    return -1;
  }
  if (foreign) {
    VMCOMM_LOG(LOG_ERR, "Refused message queue [%d]: owner %d, creator %d, mode %o", key,
               static_cast<int>(perm.uid), static_cast<int>(perm.cuid), perm.mode & 0777u);
    return -1;
  }
  return id;
}

VMCOMM_API int VMCommSendMsgToQueue(int key, const void *msg) {
  if (msg == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    return -1;
  }
  long mtype = static_cast<const VMCommMessage *>(msg)->mtype;
  if (mtype < 1) {
    VMCOMM_LOG(LOG_ERR, "Invalid mtype: %ld", mtype);
    return -1;
  }
  int id = GetQueueIdOrLog(key);
  if (id < 0) return -1;
  int rc;
  int savedErrno;
  {
    RootBracket bracket;
    rc = msgsnd(id, msg, VMCOMM_MSG_BODY_SIZE, IPC_NOWAIT);
    savedErrno = errno;
  }
  if (rc == 0) return 0;
  if (savedErrno != EAGAIN) {  // a full queue is the caller's to handle, silently
    VMCOMM_LOG(LOG_ERR, "Failed to send message to message queue [%d]: %s", id,
               strerror(savedErrno));
  }
  return -1;
}

VMCOMM_API int VMCommReceiveMsgFromQueue(int key, void *msg, long msgtyp, int *err) {
  if (msg == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    return -1;
  }
  int id = GetQueueIdOrLog(key);
  if (id < 0) return -1;
  ssize_t got;
  int savedErrno;
  {
    RootBracket bracket;
    got = msgrcv(id, msg, VMCOMM_MSG_BODY_SIZE, msgtyp, IPC_NOWAIT);
    savedErrno = errno;
  }
  if (got < 0) {
    if (err != nullptr) *err = savedErrno;
    if (savedErrno != ENOMSG) {
      VMCOMM_LOG(LOG_ERR, "Failed to receive message from message queue: %d, %s",
                 static_cast<int>(got), strerror(savedErrno));
    }
    if (savedErrno == E2BIG) DropOversizedMessage(id, msgtyp);
  }
  return static_cast<int>(got);
}

VMCOMM_API int VMCommMsgClear(int key) {
  int id = GetQueueIdOrLog(key);
  if (id < 0) return -1;
  if (msgctl(id, IPC_RMID, nullptr) != 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to remove message queue [%d]: %s", key, strerror(errno));
    return -1;
  }
  return 0;
}

VMCOMM_API int VMCommInitMsgQueue(int key) {
  int id = GetQueueIdOrLog(key);
  if (id < 0) return -1;
  struct msqid_ds ds;
  if (!ReadQueueStatus(id, &ds)) return -1;
  ds.msg_qbytes = VMCOMM_QUEUE_BYTES;
  if (msgctl(id, IPC_SET, &ds) != 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to set message queue");
    return -1;
  }
  return 0;
}

VMCOMM_API void VMCommCheckExpiredMessage(int key) {
  int id = GetQueueIdOrLog(key);
  if (id < 0) return;
  struct msqid_ds ds;
  if (!ReadQueueStatus(id, &ds)) return;
  if (ds.msg_qnum <= kTrimAbove) return;
  VMCOMM_LOG(LOG_ERR, "Clear Expired messages %ld - %d", static_cast<long>(ds.msg_qnum),
             kTrimCount);
  VMCommMessage drop;
  for (int i = 0; i < kTrimCount; ++i) {
    (void)msgrcv(id, &drop, VMCOMM_MSG_BODY_SIZE, 0, IPC_NOWAIT);
  }
}

}  // extern "C"

// ---- The late-response registry ----
//
// A requester that gave up on its answer leaves "<type> <key> <count>" in the
// registry; while the port is idle the bridge sweeps it, taking each late
// answer out of its queue, and forgets records after 1000 fruitless sweeps.

namespace {

constexpr int kMaxSweeps = 999;  // a record read with a higher count is dropped

// A whole decimal number from 0 to max, ended by the text's end, a blank or
// the line end; -1 for anything else. strtol alone would take "abc" as 0
// and "-5" or "7x" as numbers.
long ParseRecordedNumber(const char *text, long max) {
  if (*text < '0' || *text > '9') return -1;
  char *end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  bool whole = *end == '\0' || *end == ' ' || *end == '\n';
  if (errno != 0 || !whole || value > max) return -1;
  return value;
}

// A message type as recorded: at least 1 and within the 32-bit request ids.
// 0 would take any frame and a negative type the lowest one, stealing an
// answer that a requester still waits for.
long ParseRecordedType(const char *text) {
  long type = ParseRecordedNumber(text, INT32_MAX);
  return type < 1 ? -1 : type;
}

// Decides the fate of one record line; writes it back, counted, when kept.
// A record whose key or count is not a number is dropped: its key would
// reach for a queue nobody uses, and a count out of range would never end
// or would overflow when raised. False when the write to the new registry
// failed.
bool SweepRecord(char *line, FILE *out) {
  char *blank = strchr(line, ' ');
  if (blank == nullptr) return true;
  *blank = '\0';
  const char *typeText = line;
  char *rest = blank + 1;
  if (ParseRecordedType(typeText) < 0 || ParseRecordedNumber(rest, INT_MAX) < 0) return true;
  if (VMCommClearExpiredMessage(typeText, rest) >= 0) return true;
  char *second = strchr(rest, ' ');
  if (second == nullptr) return true;
  *second = '\0';
  long count = ParseRecordedNumber(second + 1, LONG_MAX);
  if (count < 0 || count > kMaxSweeps) return true;
  return fprintf(out, "%s %s %d\n", typeText, rest, static_cast<int>(count) + 1) >= 0;
}

// Reads one line; a line longer than the buffer is skipped whole.
bool NextRecord(FILE *in, char *line, int size, bool *overlong) {
  if (fgets(line, size, in) == nullptr) return false;
  *overlong = strchr(line, '\n') == nullptr && !feof(in);
  if (*overlong) {
    int c;
    while ((c = fgetc(in)) != EOF && c != '\n') {
    }
  }
  return true;
}

// Writes the kept records of the locked registry to tmpPath, synced.
bool WriteSweptRegistry(FILE *in, const char *tmpPath) {
  FILE *out = fopen(tmpPath, "we");
  if (out == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Failed to open file [%s]: %s", tmpPath, strerror(errno));
    return false;
  }
  bool ok = true;
  char line[1024];
  bool overlong = false;
  while (ok && NextRecord(in, line, sizeof line, &overlong)) {
    if (!overlong) ok = SweepRecord(line, out);
  }
  ok = ok && !ferror(in) && fflush(out) == 0 && fsync(fileno(out)) == 0;
  if (fclose(out) != 0) ok = false;
  if (!ok) VMCOMM_LOG(LOG_ERR, "Failed to write: %s", strerror(errno));
  return ok;
}

}  // namespace

extern "C" {

// Records a request whose requester stopped waiting, for the bridge's sweep.
// The registry is made by the daemons' start-up; a writer never creates it,
// and never follows a link planted in its place.
VMCOMM_API int VMCommSetExpiredMessage(long mtype, int key) {
  char record[1024] = {0};
  int len = snprintf(record, sizeof record, "%ld %d 0\n", mtype, key);
  int fd = open(VMCOMM_EXPIRED_FILE, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to open file [%s]: %s", VMCOMM_EXPIRED_FILE, strerror(errno));
    return -1;
  }
  // The sweeper holds the lock while it rewrites; the record goes in all the
  // same, since a requester must not wait on the bridge.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != EWOULDBLOCK) {
    VMCOMM_LOG(LOG_ERR, "Failed to require lock: %s", strerror(errno));
  }
  int rc = 0;
  ssize_t written = write(fd, record, static_cast<size_t>(len));
  if (written != len) {
    VMCOMM_LOG(LOG_ERR, "Failed to write: %s", strerror(written < 0 ? errno : EIO));
    rc = -1;
  }
  flock(fd, LOCK_UN | LOCK_NB);
  close(fd);
  return rc;
}

VMCOMM_API int VMCommClearExpiredMessage(const char *mtypeText, const char *keyText) {
  if (mtypeText == nullptr || keyText == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    return -1;
  }
  int type = static_cast<int>(strtol(mtypeText, nullptr, 10));
  int key = static_cast<int>(strtol(keyText, nullptr, 10));
  if (type < 1) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    return -1;
  }
  struct {
    VMCommMessage frame;
    uint8_t spare[8];
  } buffer;
  int got = VMCommReceiveMsgFromQueue(key, &buffer, type, nullptr);
  return got > 0 ? 0 : got;
}

// The sweep writes a new registry: the bridge runs it only while no file
// system may be frozen.
VMCOMM_API void VMCommClearAllExpiredMessage(void) {
  // Only in root's own folder: a bridge that goes on after a failed start
  // must not read or replace files that a local user laid out.
  if (YLIBCOwnCheck(VMCOMM_DIR, S_IFDIR) != 1) return;
  struct stat st;
  if (stat(VMCOMM_EXPIRED_FILE, &st) != 0 || st.st_size == 0) return;
  FILE *in = fopen(VMCOMM_EXPIRED_FILE, "re");
  if (in == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Failed to open file [%s]: %s", VMCOMM_EXPIRED_FILE, strerror(errno));
    return;
  }
  int fd = fileno(in);
  if (fd < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to get file descriptor: %s", strerror(errno));
    fclose(in);
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) VMCOMM_LOG(LOG_ERR, "Failed to get file lock: %s", strerror(errno));
    fclose(in);
    return;
  }
  char tmpPath[1024];
  if (YLIBCFileITmpName(VMCOMM_DIR, tmpPath, sizeof tmpPath) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to create temp file");
    fclose(in);
    return;
  }
  if (!WriteSweptRegistry(in, tmpPath)) {
    unlink(tmpPath);  // the old registry stays as it was
  } else if (rename(tmpPath, VMCOMM_EXPIRED_FILE) != 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to rename from %s to %s: %s", tmpPath, VMCOMM_EXPIRED_FILE,
               strerror(errno));
    // The temporary goes, and the old registry is swept again next time.
    // Left in place, a rename that keeps failing would leave one more at
    // every sweep, about ten a second while the port is idle, until /tmp is
    // full.
    unlink(tmpPath);
  }
  // Closing releases the lock only now that the new registry is in place, so
  // whoever takes the lock next works on the new file, never the old one.
  fclose(in);
}

}  // extern "C"
