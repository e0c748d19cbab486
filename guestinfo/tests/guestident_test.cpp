// The UUID and the serial number, asked of the host peer standing in the
// bridge's place. Both queries run the same table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "guestident.h"
#include "guestinfo_testkit.h"

namespace {

using guestinfo_testkit::HostTest;
using guestinfo_testkit::RawReply;
using hostpeer::TextReply;

// One exported query: its function, the command it must send, the log module it writes to and its
// failure text.
struct Query {
  const char* name;
  int (*function)(char*, int);
  uint32_t command;
  const char* module;
  const char* failure;
};

// Every reply case and the bad-parameter test run once for each of these queries.
const Query kQueries[] = {
    {"Uuid", ORVAGetUUID, CMD_HOST_GET_UUID, "orva_uuid", "Failed to get orva uuid"},
    {"Serial", ORVAGetSerialNumber, CMD_HOST_GET_SERIAL_NUMBER, "orva_serial",
     "Failed to get orva sn"},
};

// 36 characters, so a 37-byte buffer holds it whole with its NUL.
const std::string kUuid = "6f1c2a9e-3b7d-4c55-9e0a-1d2b3c4d5e6f";

struct ReplyCase {
  const char* name;
  hostpeer::Reply reply;
  int size;
  int result;
  std::string text;  // the buffer afterwards; it starts as "keep"
};

// CutInto10 keeps 9 characters and the NUL; CutAtTheStatedLength sends length 3, giving "ZSN";
// HostErrorWithText succeeds because the status is ignored; every failure leaves "keep".
const ReplyCase kReplies[] = {
    {"WholeInto37", TextReply(kUuid), 37, 0, kUuid},
    {"CutInto10", TextReply(kUuid), 10, 0, kUuid.substr(0, 9)},
    {"HostErrorWithText", TextReply("ZSN-0042", VMCOMM_ERR_FAILED), 37, 0, "ZSN-0042"},
    {"NoNulAtAll", RawReply("ZSN-0042"), 37, 0, "ZSN-0042"},
    {"CutAtTheStatedLength", RawReply("ZSN-0042", 0, 3), 37, 0, "ZSN"},
    // The channel cuts at the stated length; the first NUL inside it is ours
    // to find: what follows it is not part of the answer.
    {"EndsAtTheFirstNulWithinTheLength", RawReply(std::string("ZSN-0042\0\nsn=x", 15)), 37, 0,
     "ZSN-0042"},
    {"EmptyText", TextReply(""), 37, -1, "keep"},
    {"BridgeErrorWithoutData", RawReply("", VMCOMM_ERR_COMM), 37, -1, "keep"},
    {"NulFirst", RawReply(std::string("\0ZSN", 4)), 37, -1, "keep"},
    {"LineBreak", TextReply("ZSN-0042\nserial=\"forged\""), 37, -1, "keep"},
    {"Escape", TextReply("ZSN\x1b[2J"), 37, -1, "keep"},
    {"Delete", TextReply("ZSN\x7f"), 37, -1, "keep"},
};

class IdentityReplies
    : public HostTest,
      public ::testing::WithParamInterface<std::tuple<Query, ReplyCase>> {};

TEST_P(IdentityReplies, AreCopiedWithinTheirLengthAndTheBuffer) {
  const auto& [q, c] = GetParam();
  peer_.SetReply(q.command, c.reply);
  testbed::LogCursor log;
  // 64 bytes of 'X' with "keep" at the start: no size in the table reaches 64, so buf[size] is
  // still inside and must stay 'X'.
  std::vector<char> buf(64, 'X');
  std::snprintf(buf.data(), buf.size(), "keep");
  EXPECT_EQ(q.function(buf.data(), c.size), c.result);
  EXPECT_EQ(std::string(buf.data()), c.text);
  EXPECT_EQ(buf[static_cast<size_t>(c.size)], 'X') << "nothing written past size";
  std::vector<std::string> lines;
  // A success logs nothing for the module; a failure logs exactly its one failure line.
  if (c.result != 0) lines.push_back(q.failure);
  EXPECT_EQ(log.TextsOf(q.module, lines.size()), lines);
  // Even on failure the request must have been sent, once, as version 1 with a response wanted and
  // no data.
  auto sent = peer_.WaitRequest(q.command, hostpeer::Ms(0));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->cmdVersion, 1u);
  EXPECT_EQ(sent->needResponse, 1u);
  EXPECT_EQ(sent->dataInLen, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, IdentityReplies,
                         ::testing::Combine(::testing::ValuesIn(kQueries),
                                            ::testing::ValuesIn(kReplies)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

class IdentityBadParameters : public HostTest, public ::testing::WithParamInterface<Query> {};

TEST_P(IdentityBadParameters, SendNothing) {
  const Query& q = GetParam();
  peer_.SetReply(q.command, TextReply(kUuid));
  testbed::LogCursor log;
  char buf[8] = "keep";
  // Zero size, negative size and a null buffer are each refused with "bad parameter" before
  // anything is sent.
  EXPECT_EQ(q.function(buf, 0), -1);
  EXPECT_EQ(q.function(buf, -1), -1);
  EXPECT_EQ(q.function(nullptr, 37), -1);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(log.TextsOf(q.module, 3), std::vector<std::string>(3, "bad parameter"));
  // The 100 ms pause gives a stray request time to reach the peer before its absence is checked.
  usleep(100000);
  EXPECT_TRUE(peer_.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, IdentityBadParameters, ::testing::ValuesIn(kQueries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
