/*
 * Shared helpers for the fuzz targets, plus the libFuzzer hook that runs once before the first
 * input. The hook removes the system log socket, lays the channel's files, then clears and
 * reinitializes the three queues, aborting on any failure. Drain, Lay and Contents then move
 * frames and files between a target and the code under test.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testbed/channel.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Millions of log lines would fill the sandbox's log file in memory.
  unlink("/dev/log");
  testbed::PrepareChannelFiles();
  for (int key : {VMCOMM_KEY_TO_HOST, VMCOMM_KEY_HOST_REQUEST, VMCOMM_KEY_HOST_RESPONSE}) {
    if (VMCommMsgClear(key) != 0 || VMCommInitMsgQueue(key) != 0) abort();
  }
  return 0;
}

namespace fuzz {

std::vector<VMCommMessage> Drain(int key) {
  std::vector<VMCommMessage> frames;
  VMCommMessage frame;
  while (VMCommReceiveMsgFromQueue(key, &frame, 0, nullptr) >= 0) frames.push_back(frame);
  return frames;
}

void Lay(const char *path, const uint8_t *data, size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0) abort();
}

std::string Contents(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace fuzz
