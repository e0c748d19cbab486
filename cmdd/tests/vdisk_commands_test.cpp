// The virtual-disk commands, run in process through the dispatcher: resize
// against a fake "/sys/block", delete against the storage fixture and the
// web API runner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform_testkit.h"
#include "request_frame.h"
#include "tessard.h"
#include "testbed/files.h"
#include "testbed/syslog_capture.h"

namespace {

constexpr const char* kToolRecord = "/run/volumetool.record";

CommandFrame Request(uint32_t command, const std::string& data) {
  CommandFrame f = cmdtest::Request(command, data);
  // The command leaves the 7 in place on success, so expecting 7 shows it did not write an error
  // code.
  f.frame.errCode = 7;     // comes back unless the command fails
  f.frame.dataOutLen = 9;  // comes back unless the command answers
  return f;
}

// Runs the request in process through TessardDispatch and returns the frame as the command left
// it, so the tests read its outputs from the same frame.
CommandFrame Dispatched(uint32_t command, const std::string& data) {
  CommandFrame f = Request(command, data);
  TessardDispatch(&f);
  return f;
}

// Only whole lines match, so an expected log text must be given in full.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// A disk whose size changes when it is rescanned. Its size file and its
// rescan file are FIFOs served in the order the command uses them: the size
// before, then (once the size file is a plain file with the new size) the
// rescan, which the command cannot pass before the new size is in place.
class ResizedDisk {
 public:
  // The child blocks opening the size FIFO until the command opens it to read, so the old size is
  // what the command reads first. Only then does the child put the new size in place and wait on
  // the rescan FIFO. Exit codes 1 to 4 mark which step failed; Rescanned accepts only 0.
  ResizedDisk(const std::string& name, const std::string& before, const std::string& after) {
    const std::string dir = "/sys/block/" + name, size = dir + "/size";
    const std::string rescan = dir + "/device/rescan";
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/device").c_str(), 0755);
    mkfifo(size.c_str(), 0644);
    mkfifo(rescan.c_str(), 0644);
    // The parent returns at once with the child's pid; everything below runs only in the child.
    pid_ = fork();
    if (pid_ != 0) return;
    int fd = open(size.c_str(), O_WRONLY);
    if (fd < 0 || write(fd, before.data(), before.size()) != static_cast<ssize_t>(before.size())) {
      _exit(1);
    }
    close(fd);
    // The new size is written beside the FIFO and renamed over it, so a reader opening the size
    // path after the rename sees the whole new size.
    testbed::WriteFile(size + ".new", after);
    if (rename((size + ".new").c_str(), size.c_str()) != 0) _exit(2);
    char byte = 0;
    fd = open(rescan.c_str(), O_RDONLY);
    if (fd < 0 || read(fd, &byte, 1) != 1) _exit(3);
    // Only a first byte of '1' counts as a rescan; any other byte exits with 4.
    _exit(byte == '1' ? 0 : 4);
  }
  // Kills a child still blocked on a FIFO the command never opened, so no process outlives the
  // test; nothing is done once Rescanned has reaped it.
  ~ResizedDisk() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The size was read, and '1' was written to the rescan file.
  bool Rescanned() {
    int status = 0;
    // Waits for the child to end.
    bool done = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Cleared so the destructor neither kills nor waits for the reaped child again.
    pid_ = -1;
    return done;
  }

 private:
  pid_t pid_ = -1;
};

class VdiskCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    platformtest::ResetPlatformDir();
    unlink(kToolRecord);
    system("mkdir -p /usr/zarn/bin");
    testbed::WriteFile("/usr/zarn/bin/volumetool",
                       std::string("#!/bin/sh\necho \"$*\" >> ") + kToolRecord + "\n");
    chmod("/usr/zarn/bin/volumetool", 0755);
    testbed::MountTmpfs("/sys/block", 1 << 20);
  }
  // A detached unmount still succeeds while a FIFO or file under "/sys/block" is held open.
  void TearDown() override { umount2("/sys/block", MNT_DETACH); }

  // A disk under the fake "/sys/block"; rescan "" leaves the device folder out.
  static void LayDisk(const std::string& name, const std::string& size, const std::string& rescan) {
    std::string dir = "/sys/block/" + name;
    mkdir(dir.c_str(), 0755);
    if (!size.empty()) testbed::WriteFile(dir + "/size", size);
    if (rescan.empty()) return;
    mkdir((dir + "/device").c_str(), 0755);
    if (rescan == "file") {
      testbed::WriteFile(dir + "/device/rescan", "");
    } else {
      symlink(rescan.c_str(), (dir + "/device/rescan").c_str());
    }
  }
  // Reads back what the command wrote into the disk's rescan file.
  static std::string Rescan(const std::string& name) {
    return testbed::ReadFile("/sys/block/" + name + "/device/rescan");
  }
};

// Only sata1 changes size (2048 to 4096), so it is the only disk passed to volumetool. sata3 lacks
// a rescan file and sata4's write fails; both are logged and make the command fail. usb1 has a
// port, so its rescan file stays empty. The request data is echoed unchanged and dataOutLen keeps
// its 9.
TEST_F(VdiskCommands, ResizeRescansEveryDiskAndResizesTheOnesThatMoved) {
  platformtest::WriteFixture("storage.json", R"({"disks": [
      {"name": "sata1"}, {"name": "sata2"}, {"name": "sata3"}, {"name": "sata4"},
      {"name": "usb1", "port": 2}]})");
  ResizedDisk grows("sata1", "2048\n", "4096\n");
  LayDisk("sata2", "300\n", "file");     // same size after the rescan
  LayDisk("sata3", "300\n", "");         // no rescan file
  LayDisk("sata4", "300\n", "/dev/full");  // the rescan write fails
  LayDisk("usb1", "300\n", "file");      // not an internal disk
  testbed::LogCursor log;
  CommandFrame f = Dispatched(CMD_GUEST_RESIZE_VDISK, "as sent");
  EXPECT_EQ(f.frame.isSuccess, 0u);
  EXPECT_EQ(f.frame.errCode, VMCOMM_ERR_FAILED);
  EXPECT_STREQ(reinterpret_cast<char*>(f.frame.dataBuf), "as sent");
  EXPECT_EQ(f.frame.dataOutLen, 9u);
  EXPECT_TRUE(grows.Rescanned());
  EXPECT_EQ(testbed::ReadFile(kToolRecord), "--resize-orva-volume sata1\n");
  EXPECT_EQ(Rescan("sata2"), "1");
  EXPECT_EQ(Rescan("usb1"), "");
  auto lines = log.TextsOf("guest_resize_vdisk", 2);
  EXPECT_TRUE(HasLine(lines, "Failed to trigger rescan disk via /sys/block/sata3/device/rescan"));
  EXPECT_TRUE(HasLine(lines, "Failed to trigger rescan disk via /sys/block/sata4/device/rescan"));
}

// A shrunk disk is still resized. An unchanged size runs no tool. A tool exiting 1 fails the
// command. No disks succeeds with nothing done. A failing port enumeration fails before any disk
// is touched.
TEST_F(VdiskCommands, ResizeOutcomes) {
  struct Case {
    const char* storage;
    const char* sizes[2];  // sata1 before and after; nullptr: no sata1 laid
    const char* tool;      // the tool's script body after the record line
    uint32_t isSuccess;
    int32_t errCode;
    const char* record;
  } cases[] = {
      {R"({"disks": [{"name": "sata1"}]})", {"4096\n", "2048\n"}, "", 1, 7,
       "--resize-orva-volume sata1\n"},  // shrunk: resized all the same
      {R"({"disks": [{"name": "sata1"}]})", {"4096\n", "4096\n"}, "", 1, 7, "<missing>"},
      {R"({"disks": [{"name": "sata1"}]})", {"4096\n", "8192\n"}, "exit 1\n", 0,
       VMCOMM_ERR_FAILED, "--resize-orva-volume sata1\n"},
      {R"({"disks": []})", {nullptr, nullptr}, "", 1, 7, "<missing>"},
      {R"({"disks": [{"name": "sata1"}], "fail": ["ZARNDiskPortEnum"]})", {nullptr, nullptr}, "",
       0, VMCOMM_ERR_FAILED, "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage);
    unlink(kToolRecord);
    testbed::WriteFile("/usr/zarn/bin/volumetool",
                       std::string("#!/bin/sh\necho \"$*\" >> ") + kToolRecord + "\n" + c.tool);
    platformtest::WriteFixture("storage.json", c.storage);
    // Removes the previous case's sata1, whose size path is a plain file after the rename and
    // would make mkfifo fail.
    system("rm -rf /sys/block/sata1");
    // Destroyed at the end of each iteration, which kills the child if the command never reached
    // it.
    std::unique_ptr<ResizedDisk> sata1;
    if (c.sizes[0] != nullptr) sata1 = std::make_unique<ResizedDisk>("sata1", c.sizes[0], c.sizes[1]);
    CommandFrame f = Dispatched(CMD_GUEST_RESIZE_VDISK, "as sent");
    EXPECT_EQ(f.frame.isSuccess, c.isSuccess);
    EXPECT_EQ(f.frame.errCode, c.errCode);
    EXPECT_EQ(f.frame.dataOutLen, 9u);
    EXPECT_EQ(testbed::ReadFile(kToolRecord), c.record);
    if (sata1) {
      EXPECT_TRUE(sata1->Rescanned());
    }
  }
}

// VD-5 names two disks and sata7 has an empty serial, so both are ambiguous. sata3 belongs to no
// space and space_4 has no ui_id. Cases that delete space_2 expect three list calls before it is
// gone.
constexpr const char* kStorage = R"({
  "disks": [{"name": "sata1", "serial": "VD-1"}, {"name": "sata2", "serial": "VD-2"},
            {"name": "sata3", "serial": "VD-3"}, {"name": "sata4", "serial": "VD-4"},
            {"name": "sata5", "serial": "VD-5"}, {"name": "sata6", "serial": "VD-5"},
            {"name": "sata7", "serial": ""}],
  "spaces": [{"id": "space_1", "ui_id": "reuse_1", "path": "/volume1", "disks": ["sata1"]},
             {"id": "space_2", "ui_id": "reuse_2", "path": "/volume2", "disks": ["sata2"],
              "vanish_at_poll": 3},
             {"id": "space_4", "path": "/volume4", "disks": ["sata4"]},
             {"id": "space_5", "ui_id": "reuse_5", "path": "/volume5", "disks": ["sata5"]},
             {"id": "space_6", "ui_id": "reuse_6", "path": "/volume6", "disks": ["sata6"]},
             {"id": "space_7", "ui_id": "reuse_7", "path": "/volume7", "disks": ["sata7"]}]})";

// The web API calls of the command, as "method:request" texts.
std::vector<std::string> ApiCalls() {
  // An empty indentation makes the writer emit one-line JSON such as {"space_id":["reuse_1"]}, so
  // calls compare as exact texts.
  std::vector<std::string> calls;
  for (const Json::Value& r : platformtest::ReadRecord("webapi.record")) {
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    calls.push_back(r["method"].asString() + ":" + Json::writeString(compact, r["request"]));
  }
  return calls;
}

// Duplicate serials collapse to one web id each. A serial with no space sends an empty delete that
// still succeeds. Malformed or ambiguous requests and failing storage calls fail before any web
// call. A delete answer that is false or not a boolean fails after the delete. A list answer
// lacking volumes, or listing a volume without fields, fails after one list.
TEST_F(VdiskCommands, DeleteAnswersWithItsOwnLength) {
  const std::string list = R"(list:{"limit":-1,"location":"internal","offset":0})";
  struct Case {
    const char* request;
    const char* webapi;  // canned answers, or nullptr
    const char* fail;    // a storage call that fails, or nullptr
    bool success;
    std::vector<std::string> calls;
  } cases[] = {
      {R"({"disks": ["VD-1"]})", nullptr, nullptr, true,
       {R"(delete:{"space_id":["reuse_1"]})", list}},
      {R"({"disks": ["VD-2", "VD-1", "VD-2"]})", nullptr, nullptr, true,
       {R"(delete:{"space_id":["reuse_1","reuse_2"]})", list, list, list}},
      {R"({"disks": ["VD-3"]})", nullptr, nullptr, true, {R"(delete:{"space_id":[]})", list}},
      {R"({"disk": ["VD-1"]})", nullptr, nullptr, false, {}},
      {R"({"disks": []})", nullptr, nullptr, false, {}},
      {R"({"disks": "VD-1"})", nullptr, nullptr, false, {}},
      {R"({"disks": [1]})", nullptr, nullptr, false, {}},
      {R"(["VD-1"])", nullptr, nullptr, false, {}},
      {"not json", nullptr, nullptr, false, {}},
      {R"({"disks": ["VD-9"]})", nullptr, nullptr, false, {}},
      {R"({"disks": ["VD-5"]})", nullptr, nullptr, false, {}},  // two disks share it
      {R"({"disks": ["VD-1", "VD-5"]})", nullptr, nullptr, false, {}},
      {R"({"disks": [""]})", nullptr, nullptr, false, {}},  // sata7 has no serial
      {R"({"disks": ["VD-1"]})", nullptr, "DiskSerialGet", false, {}},
      {R"({"disks": ["VD-1"]})", nullptr, "ZARNSpaceDiskEnum", false, {}},
      {R"({"disks": ["VD-4"]})", nullptr, nullptr, false, {}},  // a space without a web id
      {R"({"disks": ["VD-1"]})", R"({"ZARN.Storage.CGI.Volume": {"delete": {"success": false}}})",
       nullptr, false, {R"(delete:{"space_id":["reuse_1"]})"}},
      {R"({"disks": ["VD-1"]})", R"({"ZARN.Storage.CGI.Volume": {"delete": {"success": "yes"}}})",
       nullptr, false, {R"(delete:{"space_id":["reuse_1"]})"}},
      {R"({"disks": ["VD-1"]})",
       R"({"ZARN.Core.Storage.Volume": {"list": {"success": true, "data": {}}}})", nullptr, false,
       {R"(delete:{"space_id":["reuse_1"]})", list}},
      {R"({"disks": ["VD-1"]})",
       R"({"ZARN.Core.Storage.Volume": {"list": {"success": true, "data": {"volumes": [{}]}}}})",
       nullptr, false, {R"(delete:{"space_id":["reuse_1"]})", list}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Reset per case so the previous case's webapi record and canned answers do not carry over.
    platformtest::ResetPlatformDir();
    std::string storage = kStorage;
    // The "fail" key goes in before the last '}', making it a top-level key of the fixture.
    if (c.fail != nullptr) storage.insert(storage.rfind('}'), std::string(", \"fail\": [\"") + c.fail + "\"]");
    platformtest::WriteFixture("storage.json", storage);
    if (c.webapi != nullptr) platformtest::WriteFixture("webapi.json", c.webapi);
    // Blanks behind the request leave bytes past the answer's end.
    testbed::LogCursor log;
    CommandFrame f = Dispatched(CMD_GUEST_DELETE_VDISK, std::string(c.request) + "          ");
    // Success answers {"success":true}, 16 bytes, and failure {"success":false}, 17 bytes;
    // dataOutLen must equal these lengths.
    const std::string answer = c.success ? "{\"success\":true}" : "{\"success\":false}";
    EXPECT_EQ(f.frame.isSuccess, c.success ? 1u : 0u);
    EXPECT_EQ(f.frame.errCode, c.success ? 7 : VMCOMM_ERR_FAILED);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.frame.dataBuf)), answer);
    EXPECT_EQ(f.frame.dataOutLen, answer.size()) << "the NUL is not counted";
    EXPECT_EQ(ApiCalls(), c.calls);
    // Only the case deleting both reuse_1 and reuse_2 makes four calls, and there both volume
    // paths must be logged as deleted.
    if (c.calls.size() == 4) {
      auto lines = log.TextsOf("guest_delete_vdisk");
      EXPECT_TRUE(HasLine(lines, "Success to delete volume [/volume1]"));
      EXPECT_TRUE(HasLine(lines, "Success to delete volume [/volume2]"));
    }
  }
}

}  // namespace
