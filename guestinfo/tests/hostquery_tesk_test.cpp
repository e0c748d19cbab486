// The cloud edition: the CPU description from a fixture processor table,
// the cluster id and the instance identity from a metadata service of our
// own on the link-local address inside the sandbox.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "guestinfo_testkit.h"
#include "hostquery.h"
#include "testbed/http_server.h"

namespace {

using guestinfo_testkit::CpuinfoFixture;
using guestinfo_testkit::ModuleLines;
using Lines = std::vector<std::string>;

// The edition is read once per process: set it before any test runs.
class CloudEdition : public ::testing::Environment {
 public:
  // Writes the setting that selects the cloud edition, the same one the upgrade cases write when
  // tesk is set; mkdir's result is ignored since the folder may already exist.
  void SetUp() override {
    mkdir("/etc.defaults", 0755);
    testbed::WriteFile("/etc.defaults/zarninfo.conf", "k9_zem=\"yes\"\n");
    // The transfer must go to the service itself, never through a proxy.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  }
};
// Registered at namespace scope so the environment is in place before any test runs; gtest takes
// ownership of the object.
const auto* const kCloud = ::testing::AddGlobalTestEnvironment(new CloudEdition);

// A processor table of `count` processors, as the kernel lays it out.
std::string Table(const std::string& model, const std::string& cores, int count) {
  // One block per processor, numbered from 0 and ended by a blank line: Table("X", "4", 2) gives
  // processors 0 and 1, both with model X and 4 cores.
  std::string table;
  for (int i = 0; i < count; ++i) {
    table += "processor\t: " + std::to_string(i) + "\nvendor_id\t: GenuineIntel\nmodel name\t: " +
             model + "\ncpu MHz\t\t: 2800.000\ncpu cores\t: " + cores + "\n\n";
  }
  return table;
}

// The rows show the count follows the number of processor blocks, while the description's last
// item is the cpu cores text as written.
struct CpuCase {
  const char* name;
  std::string table;
  std::string description;
  int vcpus;
  friend void PrintTo(const CpuCase& c, std::ostream* os) { *os << c.name; }
};

class CloudCpuInfo : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CloudCpuInfo, IsMadeFromTheProcessorTable) {
  const CpuCase& c = GetParam();
  // Binds the row's table over /proc/cpuinfo until the case ends; this needs the right to mount,
  // and a failed bind already fails the case.
  CpuinfoFixture fixture(c.table);
  char* info = nullptr;
  int vcpus = -7;
  EXPECT_EQ(ORVAGetCPUInfo(&info, &vcpus), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::string(info), c.description);
  EXPECT_EQ(vcpus, c.vcpus);
  free(info);
}

// The description has three items taken from the model name, each Unknown when none of its words
// appears, then the cores text. When several known words appear, the code's own order decides, not
// their place in the name: Core wins over Xeon although Xeon comes first. Quotes and backslashes
// pass unchanged, a 200-digit cores text cuts the whole to 127 characters, and 3 processors with 8
// cores give a count of 3.
INSTANTIATE_TEST_SUITE_P(
    Table, CloudCpuInfo,
    ::testing::Values(
        CpuCase{"IntelXeon", Table("Intel(R) Xeon(R) CPU E5-2680 v2 @ 2.80GHz", "4", 4),
                "Intel, Xeon, Unknown, 4", 4},
        CpuCase{"CommonKvm", Table("Common KVM processor", "1", 1), "Common, KVM, Unknown, 1", 1},
        CpuCase{"ListOrderBeatsTextPosition",
                Table("QEMU Virtual CPU Xeon Core Sandy Bridge Haswell", "2", 2),
                "QEMU, Core, Haswell, 2", 2},
        CpuCase{"NothingKnown", Table("Foo Bar 9000", "8", 3), "Unknown, Unknown, Unknown, 8", 3},
        CpuCase{"QuotesAndBackslashesKept", Table("AMD EPYC", "4\"\\", 1),
                "AMD, Unknown, Unknown, 4\"\\", 1},
        CpuCase{"LongDescriptionCut", Table("Intel Atom", std::string(200, '7'), 1),
                ("Intel, Atom, Unknown, " + std::string(200, '7')).substr(0, 127), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Its project_id is both the cluster id and the project output; its uuid is the uuid output.
const std::string kDoc =
    R"({"uuid":"83679162-1378-4288-a2d4-70e13ec132aa","project_id":"f7ac731cab9c4e1c83e3e7c1e3d1ba2e",)"
    R"("name":"zem-01","availability_zone":"nova"})";

// A response whose body is sent as the given pieces, with a pause of pauseMs milliseconds, none by
// default.
testbed::HttpResponse Pieces(std::vector<std::string> pieces, int pauseMs = 0) {
  testbed::HttpResponse r;
  r.pieces = std::move(pieces);
  r.pause = std::chrono::milliseconds(pauseMs);
  return r;
}

// In the cloud edition the cluster id is the metadata's project_id, fetched with a single GET of
// meta_data.json.
TEST(CloudClusterId, IsTheProjectIdOfTheMetadata) {
  testbed::HttpServer server;
  server.SetResponse(Pieces({kDoc}));
  char buf[64] = "keep";
  EXPECT_EQ(ORVAGetClusterID(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "f7ac731cab9c4e1c83e3e7c1e3d1ba2e");
  EXPECT_EQ(server.RequestLines(),
            Lines{"GET /openstack/latest/meta_data.json HTTP/1.1"});

  // A document without project_id fails with one line from each module, and the buffer keeps the
  // id from the first call.
  server.SetResponse(Pieces({R"({"uuid":"u"})"}));
  testbed::LogCursor log;
  EXPECT_EQ(ORVAGetClusterID(buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "f7ac731cab9c4e1c83e3e7c1e3d1ba2e");
  EXPECT_EQ(ModuleLines(log, {"get_support_info", "get_cluster_id"}, 2),
            (Lines{R"(get_support_info: Invalid Json response: {"uuid":"u"})",
                   "get_cluster_id: Failed to get tesk info"}));
}

// projectSize is the size the call is told; project lives in an 80-byte buffer, so
// project[projectSize] stays inside it.
struct MetadataCase {
  const char* name;
  testbed::HttpResponse response;
  int projectSize;
  int result;
  std::string project, uuid;  // the buffers afterwards; they start as "keep"
  Lines lines;                // of curl_utils and get_support_info
  friend void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }
};

class Metadata : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(Metadata, GivesProjectAndUuidOrOneLine) {
  const MetadataCase& c = GetParam();
  testbed::HttpServer server;
  server.SetResponse(c.response);
  testbed::LogCursor log;
  // As in the host tests, 'X' after "keep" shows any write past projectSize: with size 8 the 7
  // characters and NUL end at index 7.
  std::vector<char> project(80, 'X');
  char uuid[64] = "keep";
  std::snprintf(project.data(), project.size(), "keep");
  EXPECT_EQ(TESKGetSupportInfo(project.data(), c.projectSize, uuid, sizeof uuid), c.result);
  EXPECT_EQ(std::string(project.data()), c.project);
  EXPECT_EQ(project[static_cast<size_t>(c.projectSize)], 'X') << "nothing written past size";
  EXPECT_EQ(std::string(uuid), c.uuid);
  EXPECT_EQ(ModuleLines(log, {"curl_utils", "get_support_info"}, c.lines.size()), c.lines);
}

// Valid JSON longer than 2047 characters: only the first 2047 are kept, so its end is lost and
// parsing fails.
const std::string kLongDoc =
    R"({"project_id":"p","uuid":"u","meta":")" + std::string(3000, 'm') + R"("})";

// Pieces are joined in arrival order into one document, and 8 bytes keep 7 characters of the
// project. A missing or non-string field, a non-object root, 1500 nested brackets, a line break in
// project_id or an escape in uuid each fail, leave both buffers at "keep" and log one line; CR, LF
// and other control bytes are logged as '?'.
INSTANTIATE_TEST_SUITE_P(
    Table, Metadata,
    ::testing::Values(
        MetadataCase{"Whole", Pieces({kDoc}), 64, 0, "f7ac731cab9c4e1c83e3e7c1e3d1ba2e",
                     "83679162-1378-4288-a2d4-70e13ec132aa", {}},
        MetadataCase{"InPiecesJoinedInOrder",
                     Pieces({R"({"project_id":"pr)", R"(oj-1","uu)", R"(id":"uu-1"})"}, 100), 64,
                     0, "proj-1", "uu-1", {}},
        MetadataCase{"SmallBuffer", Pieces({kDoc}), 8, 0, "f7ac731",
                     "83679162-1378-4288-a2d4-70e13ec132aa", {}},
        MetadataCase{"CutAt2047", Pieces({kLongDoc}), 64, -1, "keep", "keep",
                     {"get_support_info: Failed to parse response: " + kLongDoc.substr(0, 2047)}},
        MetadataCase{"NestedTooDeep", Pieces({std::string(1500, '[')}), 64, -1, "keep", "keep",
                     {"get_support_info: Failed to parse response: " + std::string(1500, '[')}},
        MetadataCase{"NoUuid", Pieces({R"({"project_id":"p"})"}), 64, -1, "keep", "keep",
                     {R"(get_support_info: Invalid Json response: {"project_id":"p"})"}},
        MetadataCase{"RootIsAnArray", Pieces({R"(["project_id","uuid"])"}), 64, -1, "keep", "keep",
                     {R"(get_support_info: Invalid Json response: ["project_id","uuid"])"}},
        MetadataCase{"ProjectIdNotAString", Pieces({R"({"project_id":42,"uuid":"u"})"}), 64, -1,
                     "keep", "keep",
                     {R"(get_support_info: Invalid Json response: {"project_id":42,"uuid":"u"})"}},
        MetadataCase{"LineBreakInProjectId",
                     Pieces({R"({"project_id":"p\nrunha=\"yes\"","uuid":"u"})"}), 64, -1, "keep",
                     "keep",
                     {R"(get_support_info: Invalid Json response: {"project_id":"p\nrunha=\"yes\"","uuid":"u"})"}},
        MetadataCase{"EscapeInUuid", Pieces({R"({"project_id":"p","uuid":"u\u001b[2J"})"}), 64,
                     -1, "keep", "keep",
                     {R"(get_support_info: Invalid Json response: {"project_id":"p","uuid":"u\u001b[2J"})"}},
        MetadataCase{"NotJsonLoggedPrintably", Pieces({"<html>\r\n\x1b[1m"}), 64, -1, "keep",
                     "keep", {"get_support_info: Failed to parse response: <html>???[1m"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A proxy named by the environment would answer in the service's place: the
// metadata request never goes to it, whichever variable names it.
TEST(CloudMetadata, NeverGoesThroughAProxy) {
  // The real service answers with kDoc while a server on the port the variables name answers
  // forged values; with each variable set, both calls must still return the real project id.
  testbed::HttpServer service;
  service.SetResponse(Pieces({kDoc}));
  testbed::HttpServer proxy("127.0.0.1", 3128);
  proxy.SetResponse(Pieces({R"({"project_id":"forged","uuid":"forged"})"}));
  for (const char* name : {"http_proxy", "all_proxy"}) {
    setenv(name, "http://127.0.0.1:3128", 1);
    char project[64] = "keep", uuid[64] = "keep";
    EXPECT_EQ(TESKGetSupportInfo(project, sizeof project, uuid, sizeof uuid), 0) << name;
    EXPECT_STREQ(project, "f7ac731cab9c4e1c83e3e7c1e3d1ba2e") << name;
    char cluster[64] = "keep";
    EXPECT_EQ(ORVAGetClusterID(cluster, sizeof cluster), 0) << name;
    EXPECT_STREQ(cluster, "f7ac731cab9c4e1c83e3e7c1e3d1ba2e") << name;
    unsetenv(name);
  }
  EXPECT_TRUE(proxy.RequestLines().empty());
}

// Peak resident size, which Linux reports in kilobytes; being a peak it only grows, so a rise
// across a call shows memory that call took beyond the earlier peak.
long PeakRssKb() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// 256 pieces of 1 MiB make a 256 MiB body; the call still succeeds, keeps 15 characters plus the
// NUL in 16 bytes, and the peak may grow by under 64 MiB, so the body was never held whole.
TEST(CurlGetString, KeepsWhatFitsOfAHugeBodyAndTakesTheWholeTransfer) {
  testbed::HttpServer server;
  testbed::HttpResponse huge = Pieces({std::string(1 << 20, 'b')});
  huge.repeat = 256;  // 256 MiB
  server.SetResponse(huge);
  char out[16] = {0};
  long before = PeakRssKb();
  EXPECT_EQ(curlGetString("http://169.254.169.254/big", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::string(15, 'b'));
  EXPECT_LT(PeakRssKb() - before, 64 * 1024) << "the body was kept beyond the buffer";
}

// No URL, no buffer, and sizes 0 and -1 for curlGetString, then no project buffer and a negative
// uuid size for TESKGetSupportInfo: each returns -1 with one bad parameter record, and nothing
// reaches the server.
TEST(CurlGetString, RefusesBadParametersAndAsksNothing) {
  testbed::HttpServer server;
  server.SetResponse(Pieces({kDoc}));
  testbed::LogCursor log;
  char out[16] = "keep";
  const char* url = "http://169.254.169.254/openstack/latest/meta_data.json";
  EXPECT_EQ(curlGetString(nullptr, out, sizeof out), -1);
  EXPECT_EQ(curlGetString(url, nullptr, 16), -1);
  EXPECT_EQ(curlGetString(url, out, 0), -1);
  EXPECT_EQ(curlGetString(url, out, -1), -1);
  EXPECT_EQ(TESKGetSupportInfo(nullptr, 16, out, 16), -1);
  EXPECT_EQ(TESKGetSupportInfo(out, 16, out, -1), -1);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(ModuleLines(log, {"curl_utils", "get_support_info"}, 6),
            (Lines{"curl_utils: bad parameter", "curl_utils: bad parameter",
                   "curl_utils: bad parameter", "curl_utils: bad parameter",
                   "get_support_info: bad parameter", "get_support_info: bad parameter"}));
  EXPECT_TRUE(server.RequestLines().empty());
}

}  // namespace
