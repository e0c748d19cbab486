// The port: frames as a byte stream on a descriptor. The stream may hand a
// frame over in pieces, so a frame that has begun to arrive is kept until the
// rest comes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "hostpeer/host_peer.h"

namespace hostpeer {
namespace {

class Port : public Link {
 public:
  explicit Port(int fd) : fd_(fd) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }

  bool TakeFrame(VMCommMessage* out, Ms wait) override {
    Clock::time_point end = Clock::now() + wait;
    for (;;) {
      Ms left = std::chrono::duration_cast<Ms>(end - Clock::now());
      if (left.count() < 0) left = Ms(0);
      struct pollfd pfd = {fd_, POLLIN, 0};
      int ready = poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0) {
        ssize_t n = read(fd_, buf_ + have_, sizeof buf_ - have_);
        if (n > 0) {
          have_ += static_cast<size_t>(n);
          if (have_ == sizeof buf_) {
            memcpy(out, buf_, sizeof buf_);
            have_ = 0;
            return true;
          }
          continue;
        }
        if (n < 0 && errno == EAGAIN) continue;
        // The far end is gone (0 from a socket, EIO from a pty with no
        // slave open): readable for ever, so wait out the time instead of
        // spinning.
        std::this_thread::sleep_for(left);
        return false;
      }
      if (Clock::now() >= end) return false;
    }
  }

  long Put(const uint8_t* bytes, size_t len) override {
    ssize_t n = write(fd_, bytes, len);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
  }

  bool WholeFramesOnly() const override { return false; }

 private:
  int fd_;
  uint8_t buf_[VMCOMM_MSG_SIZE];
  size_t have_ = 0;
};

}  // namespace

std::unique_ptr<Link> PortLink(int fd) { return std::make_unique<Port>(fd); }

}  // namespace hostpeer
