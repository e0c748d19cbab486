// The frame is a wire contract with the host: encode one and compare every
// byte with the fixture.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "vmcomm.h"

extern "C" int vmcomm_frame_size_from_c(void);

namespace {

// Each fixture line is a hex offset followed by hex bytes, which land at consecutive offsets, so
// "10 61 62" sets bytes 16 and 17; blank lines and lines starting with '#' are skipped, and bytes
// no line names stay 0.
std::vector<uint8_t> LoadHexFixture(const std::string& path) {
  std::vector<uint8_t> bytes(VMCOMM_MSG_SIZE, 0);
  std::ifstream in(path);
  // EXPECT rather than ASSERT here, since gtest's ASSERT macros can only be used in a function
  // returning void.
  EXPECT_TRUE(in.good()) << path;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string offsetText;
    fields >> offsetText;
    size_t offset = std::stoul(offsetText, nullptr, 16);
    std::string byteText;
    while (fields >> byteText) bytes.at(offset++) = static_cast<uint8_t>(std::stoul(byteText, nullptr, 16));
  }
  return bytes;
}

TEST(Frame, EncodesExactlyAsTheHostExpects) {
  VMCommMessage msg;
  // Zeroing the whole message first makes padding and unused data bytes deterministic for the
  // byte-by-byte compare.
  memset(&msg, 0, sizeof msg);
  msg.mtype = 0x0102030405060708;
  msg.isRequest = 1;
  msg.needResponse = 1;
  msg.dataInLen = 3;
  msg.command = CMD_GUEST_GET_UPTIME;
  msg.cmdVersion = 1;
  msg.errCode = -2;
  memcpy(msg.dataBuf, "ab", 3);

  std::vector<uint8_t> expected = LoadHexFixture(FIXTURE_DIR "/uptime_request.hex");
  std::vector<uint8_t> actual(reinterpret_cast<uint8_t*>(&msg),
                              reinterpret_cast<uint8_t*>(&msg) + sizeof msg);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    ASSERT_EQ(actual[i], expected[i]) << "byte " << i;
  }
}

TEST(Frame, SameLayoutFromC) {
  EXPECT_EQ(vmcomm_frame_size_from_c(), VMCOMM_MSG_SIZE);
  // The body is the frame without its leading 8-byte mtype, the size msgsnd and msgrcv take.
  EXPECT_EQ(VMCOMM_MSG_SIZE - 8, VMCOMM_MSG_BODY_SIZE);
}

}  // namespace
