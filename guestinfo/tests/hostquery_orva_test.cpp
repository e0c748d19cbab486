// The CPU description and the cluster id on the virtual-machine edition:
// asked of the host peer standing in the bridge's place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "guestinfo_testkit.h"
#include "hostquery.h"

namespace {

using guestinfo_testkit::HostTest;
using guestinfo_testkit::ModuleLines;
using guestinfo_testkit::RawReply;
using hostpeer::TextReply;
using Lines = std::vector<std::string>;

// The host's usual answer: its cpuinfo string becomes the description and vcpu_num the count; rows
// below also send it raw, with a trailing NUL, or cut short.
const std::string kCpuJson = R"({"cpuinfo":"Intel Xeon E5","vcpu_num":4})";

// One table row; vcpus is the value expected afterwards, and -7, the value the test starts with,
// means the call must not write it.
struct CpuCase {
  const char* name;
  hostpeer::Reply reply;
  int result;
  std::string description;  // what the answer buffer holds afterwards
  int vcpus;                // -7: not written
  Lines lines;              // of the module cpuinfo
  friend void PrintTo(const CpuCase& c, std::ostream* os) { *os << c.name; }
};

class CpuInfoReplies : public HostTest, public ::testing::WithParamInterface<CpuCase> {};

TEST_P(CpuInfoReplies, BecomeTheDescriptionOrAFailure) {
  const CpuCase& c = GetParam();
  // The peer answers from its own thread, so the reply must be in place before the call sends its
  // request.
  peer_.SetReply(CMD_HOST_GET_CPU_INFO, c.reply);
  testbed::LogCursor log;
  char* info = nullptr;
  int vcpus = -7;
  EXPECT_EQ(ORVAGetCPUInfo(&info, &vcpus), c.result);
  ASSERT_NE(info, nullptr) << "the buffer is the caller's on failure too";
  EXPECT_EQ(std::string(info), c.description);
  EXPECT_EQ(vcpus, c.vcpus);
  free(info);
  // Waits for as many cpuinfo records as the row lists, then compares them all, so an extra record
  // already logged fails the row.
  EXPECT_EQ(log.TextsOf("cpuinfo", c.lines.size()), c.lines);
  // A zero wait is enough because the call has returned; the request must be version 1 and carry
  // no input data.
  auto sent = peer_.WaitRequest(CMD_HOST_GET_CPU_INFO, hostpeer::Ms(0));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->cmdVersion, 1u);
  EXPECT_EQ(sent->dataInLen, 0u);
}

// The reply ends at its stated length or at the first NUL within it, whichever comes first: "not
// json\0more" parses as "not json", and a stated length of 12 leaves {"cpuinfo":" and fails. A
// 200-character description keeps 127 characters, vcpu_num must be a number and the root an
// object, and control bytes are logged as '?'. On any failure the buffer is empty and vcpus keeps
// -7.
INSTANTIATE_TEST_SUITE_P(
    Table, CpuInfoReplies,
    ::testing::Values(
        CpuCase{"Answer", TextReply(kCpuJson), 0, "Intel Xeon E5", 4, {}},
        CpuCase{"LengthExcludesItsNul", RawReply(kCpuJson + '\0', 0, kCpuJson.size()), 0,
                "Intel Xeon E5", 4, {}},
        CpuCase{"NoNulAtAll", RawReply(kCpuJson), 0, "Intel Xeon E5", 4, {}},
        CpuCase{"EndsAtTheFirstNulWithinTheLength",
                RawReply(std::string("not json\0more", 13)), -1, "", -7,
                {"Failed to parse json not json"}},
        CpuCase{"CutAtTheStatedLength", RawReply(kCpuJson + '\0', 0, 12), -1, "", -7,
                {R"(Failed to parse json {"cpuinfo":")"}},
        CpuCase{"LongDescriptionCut",
                TextReply(R"({"cpuinfo":")" + std::string(200, 'c') + R"(","vcpu_num":2})"), 0,
                std::string(127, 'c'), 2, {}},
        CpuCase{"VcpuNumAsString", TextReply(R"({"cpuinfo":"Intel","vcpu_num":"4"})"), -1, "", -7,
                {R"(Json format error {"cpuinfo":"Intel","vcpu_num":"4"})"}},
        CpuCase{"RootIsAnArray", TextReply("[" + kCpuJson + "]"), -1, "", -7,
                {"Json format error [" + kCpuJson + "]"}},
        CpuCase{"NotJsonLoggedPrintably", TextReply("cpu\x1b[2J\n"), -1, "", -7,
                {"Failed to parse json cpu?[2J?"}},
        CpuCase{"HostError", TextReply(kCpuJson, VMCOMM_ERR_FAILED), -1, "", -7,
                {"errno=[1]: VM comm error"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClusterCase {
  const char* name;
  hostpeer::Reply reply;
  int size;
  int result;
  std::string id;  // the buffer afterwards; it starts as "keep"
  Lines lines;     // of the module get_cluster_id
  friend void PrintTo(const ClusterCase& c, std::ostream* os) { *os << c.name; }
};

class ClusterIdReplies : public HostTest, public ::testing::WithParamInterface<ClusterCase> {};

TEST_P(ClusterIdReplies, AreCopiedWithinTheirLengthAndTheBuffer) {
  const ClusterCase& c = GetParam();
  peer_.SetReply(CMD_HOST_GET_CLUSTER_ID, c.reply);
  testbed::LogCursor log;
  // Filled with 'X' and then "keep", so every byte from index 5 on is still 'X': with size 8, the
  // 7 kept characters and their NUL end at index 7, and index 8 must stay 'X'.
  std::vector<char> buf(64, 'X');
  std::snprintf(buf.data(), buf.size(), "keep");
  EXPECT_EQ(ORVAGetClusterID(buf.data(), c.size), c.result);
  EXPECT_EQ(std::string(buf.data()), c.id);
  EXPECT_EQ(buf[static_cast<size_t>(c.size)], 'X') << "nothing written past size";
  EXPECT_EQ(log.TextsOf("get_cluster_id", c.lines.size()), c.lines);
}

// A 36-character id, so a size of 37 fits it and its NUL exactly.
const std::string kId36 = "6f1c2a9e-3b7d-4c55-9e0a-1d2b3c4d5e6f";

// As with the description, the id ends at the stated length or the first NUL: 10 bytes stated as 7
// give "cluster", and the text after the NUL in the 20-byte reply is never seen. An id holding a
// line break or quotes, or a host error, fails and leaves "keep".
INSTANTIATE_TEST_SUITE_P(
    Table, ClusterIdReplies,
    ::testing::Values(
        ClusterCase{"Id", TextReply(kId36), 37, 0, kId36, {}},
        ClusterCase{"SmallBuffer", TextReply(kId36), 8, 0, kId36.substr(0, 7), {}},
        ClusterCase{"NoNulAtAll", RawReply("cluster-9"), 37, 0, "cluster-9", {}},
        ClusterCase{"EndsAtTheFirstNulWithinTheLength",
                    RawReply(std::string("cluster-9\0\nrunha=yes", 20)), 37, 0, "cluster-9", {}},
        ClusterCase{"CutAtTheStatedLength", RawReply(std::string("cluster-9\0", 10), 0, 7), 37, 0,
                    "cluster", {}},
        ClusterCase{"HostError", TextReply(kId36, VMCOMM_ERR_FAILED), 37, -1, "keep",
                    {"errno=[1]: VM comm error"}},
        ClusterCase{"ControlCharacters", TextReply("cluster-9\r\nrunha=\"yes\""), 37, -1,
                    "keep", {"Failed to get cluster id"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each bad argument, including a size of 0 or -1, is refused with one bad parameter record before
// anything is sent or allocated, so info stays null and buf keeps its text.
TEST_F(HostTest, BadParametersSendNothing) {
  char buf[16] = "keep";
  char* info = nullptr;
  int vcpus = 0;
  testbed::LogCursor log;
  EXPECT_EQ(ORVAGetClusterID(nullptr, 16), -1);
  EXPECT_EQ(ORVAGetClusterID(buf, 0), -1);
  EXPECT_EQ(ORVAGetClusterID(buf, -1), -1);
  EXPECT_EQ(ORVAGetCPUInfo(nullptr, &vcpus), -1);
  EXPECT_EQ(ORVAGetCPUInfo(&info, nullptr), -1);
  EXPECT_EQ(info, nullptr);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(ModuleLines(log, {"get_cluster_id", "cpuinfo"}, 5),
            (Lines{"get_cluster_id: bad parameter", "get_cluster_id: bad parameter",
                   "get_cluster_id: bad parameter", "cpuinfo: bad parameter",
                   "cpuinfo: bad parameter"}));
  // Gives the background peer time to record a request had one been sent, so the empty list below
  // means nothing went out.
  usleep(100000);
  EXPECT_TRUE(peer_.Requests().empty());
}

// Without a channel both queries fail; the description call still hands back an allocated empty
// string and leaves vcpus alone.
TEST_F(HostTest, NoChannelFailsBothQueries) {
  ASSERT_EQ(unlink(VMCOMM_KEY_FILE), 0);  // no key file: no queue to send on
  testbed::LogCursor log;
  char buf[16] = "keep";
  char* info = nullptr;
  int vcpus = -7;
  EXPECT_EQ(ORVAGetClusterID(buf, sizeof buf), -1);
  EXPECT_EQ(ORVAGetCPUInfo(&info, &vcpus), -1);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info, "");
  free(info);
  EXPECT_EQ(vcpus, -7);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(ModuleLines(log, {"get_cluster_id", "cpuinfo"}, 2),
            (Lines{"get_cluster_id: Failed to get orva cluster id",
                   "cpuinfo: Failed to get orva cpuinfo"}));
}

}  // namespace
