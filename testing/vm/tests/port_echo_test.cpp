// The virtual machine itself: kernel, modules, the virtio-serial port and
// QEMU's socket carry one whole frame there and back.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>

#include "vm/guest.h"
#include "vmcomm.h"

namespace {

using vm::Ms;

// Echoes whatever arrives on the port. While no host is connected a read
// gives 0 bytes, so cat ends and is started again a little later; the port
// itself stays open all along, because closing it discards what the host
// sent in the meantime.
constexpr const char* kEchoScript = R"sh(
name=$(grep -l '^vchannel' /sys/class/virtio-ports/*/name)
port=/dev/$(basename "$(dirname "$name")")
echo "guest: echo on $port"
( exec 3<>"$port"; while :; do cat <&3 >&3; sleep 0.1; done ) &
)sh";

// Moves len bytes through fd in the direction of op (read or write), waiting
// at most `timeout` in all.
template <typename Op>
bool Transfer(int fd, uint8_t* bytes, size_t len, short events, Op op, Ms timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  size_t done = 0;
  while (done < len) {
    auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
    struct pollfd pfd = {fd, events, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = op(fd, bytes + done, len - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

TEST(VmPort, OneFrameComesBackWhole) {
  vm::Guest guest;
  guest.AddText("/etc/guest.sh", kEchoScript);
  ASSERT_TRUE(guest.Boot()) << guest.Error();
  ASSERT_TRUE(guest.WaitLine("guest: echo on /dev/", Ms(60000))) << guest.Console();
  int fd = guest.ConnectPort(Ms(5000));
  ASSERT_GE(fd, 0) << guest.Console();

  VMCommMessage sent{};
  static_assert(sizeof sent == VMCOMM_MSG_SIZE);
  sent.mtype = 0x0102030405060708;
  sent.isRequest = 1;
  sent.command = CMD_GUEST_GET_UPTIME;
  sent.cmdVersion = 1;
  for (size_t i = 0; i < sizeof sent.dataBuf; ++i) sent.dataBuf[i] = static_cast<uint8_t>(i * 7);
  VMCommMessage back{};
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Transfer(fd, reinterpret_cast<uint8_t*>(&sent), sizeof sent, POLLOUT,
                       [](int f, uint8_t* b, size_t n) { return write(f, b, n); }, Ms(10000)));
  ASSERT_TRUE(Transfer(fd, reinterpret_cast<uint8_t*>(&back), sizeof back, POLLIN,
                       [](int f, uint8_t* b, size_t n) { return read(f, b, n); }, Ms(10000)))
      << guest.Console();
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  std::cout << "frame round trip through the guest: " << took.count() << " us\n";
  EXPECT_EQ(memcmp(&sent, &back, sizeof sent), 0);
  close(fd);

  guest.Type("echo guest: typed $((6 * 7))");
  EXPECT_EQ(guest.WaitLine("guest: typed ", Ms(10000)), "42");
  EXPECT_TRUE(guest.Shutdown(Ms(30000))) << guest.Console();
}

}  // namespace
