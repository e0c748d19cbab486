// Validation of service definition files: readability, JSON, and the key
// table's presence and type rules, with the log line of the failing rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testbed/files.h"
#include "testbed/syslog_capture.h"
#include "ylibc_error.h"
#include "ylibc_servicecfg.h"

namespace {

// Every case rewrites this one file, and the path also appears literally in the expected
// file-level log line, so changing it means changing that expected string too.
const char* const kPath = "/tmp/svc.cfg";
// Log lines are compared only if they come from this module, so lines from other modules never
// affect the expectations.
const char* const kModule = "servicecfg_validate";

// Pairs one file body with its expected outcome, so each rule is checked by writing the body and
// comparing the return code, the error code and the logged lines.
struct Case {
  const char* json;
  const char* failure;  // the rule's log line, or nullptr when valid
};

// Each failing case breaks exactly one rule and is otherwise valid, so the logged line names that
// rule alone.
TEST(ServicecfgValidate, KeyTableRules) {
  const Case cases[] = {
      {R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}})", nullptr},
      // Unknown keys, and non-string array elements, are not examined.
      {R"({"auto_start": "no", "is_package": 1, "init_job_map": {"upstart": [1, {}]},
          "required_resource": {"volume": ["/volume1"]}})",
       nullptr},
      {R"({"init_job_map": {"upstart": ["svc"]}})", "required key [auto_start] not exist"},
      {R"({"auto_start": true, "init_job_map": {"upstart": ["svc"]}})",
       "[auto_start] json type is not correct"},
      {R"({"auto_start": "yes"})", "required key [init_job_map] not exist"},
      {R"({"auto_start": "yes", "init_job_map": []})", "[init_job_map] json type is not correct"},
      {R"({"auto_start": "yes", "init_job_map": {"sysv": ["s"]}})",
       "required key [upstart] not exist"},
      {R"({"auto_start": "yes", "init_job_map": {"upstart": []}})",
       "[upstart] json array is empty"},
      // Optional keys must still have content and the right type.
      {R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"], "sysv": []}})",
       "[sysv] json array is empty"},
      {R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}, "stop_hook": 5})",
       "[stop_hook] json type is not correct"},
      {R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]},
          "required_resource": "volume1"})",
       "[required_resource] is not a json type object"},
      {R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]},
          "required_resource": {"custom": "x"}})",
       "[custom] json type is not correct"},
      {R"(["auto_start", "init_job_map"])", "[] is not a json type object"},
  };
  for (const Case& c : cases) {
    testbed::WriteFile(kPath, c.json);
    // A fresh cursor per case keeps one case's log lines out of the next case's comparison.
    testbed::LogCursor log;
    int rc = YLIBServicecfgValidate(kPath);
    if (c.failure == nullptr) {
      EXPECT_EQ(rc, 0) << c.json;
      EXPECT_TRUE(log.TextsOf(kModule).empty()) << c.json;
      continue;
    }
    // A rule failure gives -1 and YLIBC_ERR_FORMAT, and exactly two lines: the rule's own line,
    // then a line naming the file.
    EXPECT_EQ(rc, -1) << c.json;
    EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_FORMAT) << c.json;
    EXPECT_EQ(log.TextsOf(kModule, 2),
              (std::vector<std::string>{c.failure, "[/tmp/svc.cfg] CheckFromat failed"}))
        << c.json;
  }
}

TEST(ServicecfgValidate, UnreadableOrNotJson) {
  testbed::LogCursor log;
  EXPECT_EQ(YLIBServicecfgValidate("/tmp/no-such.cfg"), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_NOT_FOUND);
  EXPECT_EQ(YLIBServicecfgValidate("/etc/passwd/svc.cfg"), -1);  // ENOTDIR
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_CREATE);
  EXPECT_TRUE(log.TextsOf(kModule).empty());

  // The outer object's closing brace is missing, so the text is not JSON and no key rule is
  // reached.
  testbed::WriteFile(kPath, R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]})");
  EXPECT_EQ(YLIBServicecfgValidate(kPath), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_FORMAT);
  EXPECT_EQ(YLIBServicecfgValidate(nullptr), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  // Only the two later failures log, one line each, in call order.
  EXPECT_EQ(log.TextsOf(kModule, 2), (std::vector<std::string>{
                                         "[/tmp/svc.cfg] is not a json format file.",
                                         "Bad Parameters.",
                                     }));
}

}  // namespace
