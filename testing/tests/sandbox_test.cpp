// The sandbox itself, seen from outside: what happens inside stays inside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

struct Outcome {
  int exitCode;
  std::string out;
};

Outcome Capture(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

Outcome InSandbox(const std::string& script) {
  return Capture(std::string(SANDBOX_PATH) + " -- /bin/sh -c '" + script + "' 2>&1");
}

std::string StatText(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return "absent";
  std::ostringstream os;
  os << st.st_ino << ":" << st.st_size << ":" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
  return os.str();
}

TEST(Sandbox, FixedPathsWrittenInsideVanishWithIt) {
  std::string versionBefore = StatText("/etc.defaults/VERSION");
  std::string runlevelBefore = StatText("/sbin/runlevel");
  Outcome r = InSandbox(
      "mkdir -p /etc.defaults && echo majorversion=\\\"7\\\" > /etc.defaults/VERSION && "
      "printf \"#!/bin/sh\\necho N 5\\n\" > /sbin/runlevel && chmod +x /sbin/runlevel && "
      "cat /etc.defaults/VERSION && /sbin/runlevel");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "majorversion=\"7\"\nN 5\n");
  EXPECT_EQ(StatText("/etc.defaults/VERSION"), versionBefore);
  EXPECT_EQ(StatText("/sbin/runlevel"), runlevelBefore);
}

TEST(Sandbox, SeesOnlyItsOwnMounts) {
  Outcome r = InSandbox("while read -r id parent maj root mp rest; do echo \"$mp\"; done < /proc/self/mountinfo");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::set<std::string> allowed = {"/", "/proc", "/sys", "/tmp", "/run", "/dev", "/dev/pts",
                                   "/dev/shm", "/sys/class/virtio-ports"};
  std::istringstream lines(r.out);
  std::string mp;
  while (std::getline(lines, mp)) {
    bool device = mp.rfind("/dev/", 0) == 0;  // nodes bound back one by one
    bool project = mp == PROJECT_DIR;          // bound back when it lies in /tmp
    EXPECT_TRUE(allowed.count(mp) || device || project) << "machine mount visible: " << mp;
  }
  Outcome root = InSandbox("grep \" / / \" /proc/self/mountinfo");
  EXPECT_NE(root.out.find(" overlay "), std::string::npos) << root.out;
}

TEST(Sandbox, KernelSettingsAndIdentityArePrivate) {
  Outcome r = InSandbox("cat /proc/sys/kernel/msgmnb; hostname; cat /sys/class/net/lo/operstate; "
                    "test -S /dev/log && echo log");
  EXPECT_EQ(r.out, "409600\nzem-sandbox\nunknown\nlog\n");
}

TEST(Sandbox, ExitStatusComesThrough) {
  EXPECT_EQ(InSandbox("exit 7").exitCode, 7);
  EXPECT_EQ(InSandbox("kill -9 $$").exitCode, 128 + 9);
}

TEST(Sandbox, HelpPrintsTheUsageInsteadOfRunningIt) {
  Outcome r = Capture(std::string(SANDBOX_PATH) + " --help 2>/dev/null");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind("usage: sandbox [--] command [args...]\n", 0), 0u) << r.out;
}

TEST(Sandbox, ProcessesLeftRunningDieWithIt) {
  Outcome r = InSandbox("setsid sleep 987654 </dev/null >/dev/null 2>&1 & exit 0");
  EXPECT_EQ(r.exitCode, 0);
  usleep(100000);
  EXPECT_NE(system("pgrep -f \"sleep 98765[4]\" >/dev/null"), 0) << "a process escaped";
}

}  // namespace
