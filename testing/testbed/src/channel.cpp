/*
 * Test-side helpers for the System V message queues the daemons use, found through ftok on a key
 * file in /tmp/zarnvmcomm. QueueId turns a small key into a queue id, and QueueDepth,
 * WaitQueueTakenBy and LeaveFrame all go through it, so they report -1 or false until the key file
 * and queue exist. ListQueues reads the kernel's queue listing, both to remove a user's queues and
 * to size kernel.msgmni. QueueTableLimit writes the lowered size in its constructor and the saved
 * text back in its destructor.
 */
#include "testbed/channel.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testbed/files.h"

namespace testbed {
namespace {

constexpr const char* kMsgmni = "/proc/sys/kernel/msgmni";

// The queues as the kernel lists them: id and creator of each.
struct QueueEntry {
  int id;
  long cuid;
};

std::vector<QueueEntry> ListQueues() {
  std::vector<QueueEntry> out;
  std::ifstream in("/proc/sysvipc/msg");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key, id, perms, cbytes, qnum, lspid, lrpid, uid, gid, cuid;
    // Fields are read in the listing's column order; a line that does not parse as far as cuid is
    // skipped.
    if (fields >> key >> id >> perms >> cbytes >> qnum >> lspid >> lrpid >> uid >> gid >> cuid) {
      out.push_back({static_cast<int>(id), cuid});
    }
  }
  return out;
}

void Touch(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(std::string("cannot create ") + path);
  close(fd);
}

int QueueId(int key) {
  // ftok fails while the key file is missing. msgget with flags 0 only looks a queue up and never
  // creates one, so an absent queue gives -1.
  key_t ipcKey = ftok("/tmp/zarnvmcomm/msg_queue_key_file", key);
  return ipcKey < 0 ? -1 : msgget(ipcKey, 0);
}

bool QueueStatus(int key, struct msqid_ds* ds) {
  int id = QueueId(key);
  return id >= 0 && msgctl(id, IPC_STAT, ds) == 0;
}

}  // namespace

void PrepareChannelFiles() {
  // The mkdir result is ignored so an existing folder is fine, and Touch opens without O_TRUNC, so
  // existing files keep their content.
  mkdir("/tmp/zarnvmcomm", 0755);
  Touch("/tmp/zarnvmcomm/msg_queue_key_file");
  Touch("/tmp/zarnvmcomm/expired_message");
}

long QueueDepth(int key) {
  struct msqid_ds ds;
  return QueueStatus(key, &ds) ? static_cast<long>(ds.msg_qnum) : -1;
}

bool WaitQueueTakenBy(int key, int pid) {
  // 500 polls of 10 ms make the five-second bound; the msg_lrpid test proves that pid did receive,
  // not merely that the queue was empty.
  for (int i = 0; i < 500; ++i) {
    struct msqid_ds ds;
    if (QueueStatus(key, &ds) && ds.msg_qnum == 0 && ds.msg_lrpid == pid) return true;
    usleep(10000);
  }
  return false;
}

bool LeaveFrame(int key) {
  int id = QueueId(key);
  struct {
    long mtype;
    char body[1];
  } frame = {1, {0}};
  return id >= 0 && msgsnd(id, &frame, sizeof frame.body, IPC_NOWAIT) == 0;
}

void RemoveQueuesMadeBy(int uid) {
  for (const QueueEntry& q : ListQueues()) {
    if (q.cuid == uid) msgctl(q.id, IPC_RMID, nullptr);
  }
}

QueueTableLimit::QueueTableLimit(int room) : old_(ReadFile(kMsgmni)) {
  // For example, 3 listed queues and room 2 write "5\n".
  WriteFile(kMsgmni, std::to_string(ListQueues().size() + static_cast<size_t>(room)) + "\n");
}

QueueTableLimit::~QueueTableLimit() { WriteFile(kMsgmni, old_); }

}  // namespace testbed
