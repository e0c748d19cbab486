// Bytes from the host's end of the port, arriving in pieces of any size,
// through the bridge's frame assembly and routing. Every whole frame must
// reach the queue its direction names, byte for byte, in order; a frame cut
// short by the host leaving must reach none.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "port_frames.h"

namespace {

// Hands every frame that is complete so far to the queues.
Io Pass(int port, InboundFrame *in) {
  Io io;
  while ((io = InboundRead(port, in)) == Io::kDone) {
    InboundRoute(in->frame);
    InboundReset(in);
  }
  return io;
}

void Expect(int key, const std::vector<VMCommMessage> &sent) {
  std::vector<VMCommMessage> got = fuzz::Drain(key);
  if (got.size() != sent.size()) abort();
  for (size_t i = 0; i < got.size(); ++i) {
    if (memcmp(&got[i], &sent[i], sizeof got[i]) != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) abort();
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  InboundFrame in;
  InboundReset(&in);
  std::vector<uint8_t> stream;
  while (input.remaining_bytes() > 0) {
    // A piece stays below the pipe's capacity, so writing it never blocks.
    size_t len = input.ConsumeIntegralInRange<size_t>(1, 3 * VMCOMM_MSG_SIZE);
    std::vector<uint8_t> piece = input.ConsumeBytes<uint8_t>(len);
    if (write(pipeFds[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) abort();
    stream.insert(stream.end(), piece.begin(), piece.end());
    if (Pass(pipeFds[0], &in) != Io::kAgain) abort();
  }
  close(pipeFds[1]);
  if (Pass(pipeFds[0], &in) != Io::kEnd) abort();
  close(pipeFds[0]);
  if (in.have != stream.size() % VMCOMM_MSG_SIZE) abort();

  std::vector<VMCommMessage> requests, responses;
  for (size_t at = 0; at + VMCOMM_MSG_SIZE <= stream.size(); at += VMCOMM_MSG_SIZE) {
    VMCommMessage frame;
    memcpy(&frame, stream.data() + at, sizeof frame);
    if (frame.mtype < 1) continue;  // the queues refuse it
    (frame.isRequest != 0 ? requests : responses).push_back(frame);
  }
  Expect(VMCOMM_KEY_HOST_REQUEST, requests);
  Expect(VMCOMM_KEY_HOST_RESPONSE, responses);
  return 0;
}
