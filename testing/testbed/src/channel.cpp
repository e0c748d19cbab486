#include "testbed/channel.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace testbed {
namespace {

void Touch(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(std::string("cannot create ") + path);
  close(fd);
}

}  // namespace

void PrepareChannelFiles() {
  mkdir("/tmp/zarnvmcomm", 0755);
  Touch("/tmp/zarnvmcomm/msg_queue_key_file");
  Touch("/tmp/zarnvmcomm/expired_message");
}

long QueueDepth(int key) {
  key_t ipcKey = ftok("/tmp/zarnvmcomm/msg_queue_key_file", key);
  if (ipcKey < 0) return -1;
  int id = msgget(ipcKey, 0);
  if (id < 0) return -1;
  struct msqid_ds ds;
  if (msgctl(id, IPC_STAT, &ds) != 0) return -1;
  return static_cast<long>(ds.msg_qnum);
}

}  // namespace testbed
