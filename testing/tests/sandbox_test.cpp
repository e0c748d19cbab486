// The sandbox itself, seen from outside: what happens inside stays inside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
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

// A SANDBOX_KEEP that "/run/testbed" would lie in binds the machine's own
// folder over the sandbox's: the mark would be written to the machine and
// stay. Refused with one line before anything runs, however it is spelled.
TEST(Sandbox, RefusesToKeepAFolderTheMarkWouldLieIn) {
  std::string before = StatText("/run/testbed");
  for (const char* keep : {"/", "/run", "/run/", "//run/.", "/tmp/../run", "/var/run",
                           "/run/testbed", "/run/testbed/"}) {
    SCOPED_TRACE(keep);
    std::error_code err;
    bool link = std::filesystem::canonical(keep, err) == "/run";
    if (std::string(keep) == "/var/run" && !link) continue;  // a link to /run, mostly
    Outcome r = Capture("SANDBOX_KEEP='" + std::string(keep) + "' " + SANDBOX_PATH +
                        " -- /bin/echo ran 2>&1");
    EXPECT_EQ(r.exitCode, 125);
    EXPECT_EQ(r.out, "sandbox: refusing SANDBOX_KEEP=" + std::string(keep) +
                         ": /run/testbed would lie in it, and the sandbox's mark written there "
                         "would stay on the machine\n");
  }
  EXPECT_EQ(StatText("/run/testbed"), before);
  // A folder beside it is kept as ever.
  char kept[] = "/var/tmp/sandbox_test.XXXXXX";
  ASSERT_NE(mkdtemp(kept), nullptr);
  Outcome r = Capture("SANDBOX_KEEP=" + std::string(kept) + " " + SANDBOX_PATH +
                      " -- /bin/sh -c 'echo kept > " + kept + "/file' 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Capture(std::string("cat ") + kept + "/file").out, "kept\n");
  std::filesystem::remove_all(kept);
}

// A folder the sandbox cannot bind in at its own path is refused the same
// way, with why: a relative name, or a folder under the /tmp, /run or /dev
// that the sandbox lays afresh, whether the machine has it or not and
// however it is reached.
TEST(Sandbox, RefusesToKeepAFolderItHasNoPlaceFor) {
  char onMachine[] = "/tmp/sandbox_test.XXXXXX";
  ASSERT_NE(mkdtemp(onMachine), nullptr);
  char linkDir[] = "/var/tmp/sandbox_test.XXXXXX";
  ASSERT_NE(mkdtemp(linkDir), nullptr);
  const std::string link = std::string(linkDir) + "/to_tmp";
  std::filesystem::create_directory_symlink(onMachine, link);
  const std::string relative =
      "is not an absolute path, and a kept folder is bound in at its own path";
  auto fresh = [](const char* top) {
    return std::string("lies in ") + top +
           ", which the sandbox makes afresh, so it has no place there to be bound to";
  };
  struct Case {
    std::string keep, why;
  } cases[] = {
      {"build/keep", relative},
      {".", relative},
      {onMachine, fresh("/tmp")},
      {link, fresh("/tmp")},
      {"/tmp/sandbox_test.none", fresh("/tmp")},
      {"/run/user", fresh("/run")},
      {"/run/testbed/kept", fresh("/run")},
      {"/dev/shm", fresh("/dev")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    Outcome r = Capture("SANDBOX_KEEP='" + c.keep + "' " + SANDBOX_PATH + " -- /bin/echo ran 2>&1");
    EXPECT_EQ(r.exitCode, 125);
    EXPECT_EQ(r.out, "sandbox: refusing SANDBOX_KEEP=" + c.keep + ": it " + c.why + "\n");
  }
  std::filesystem::remove_all(linkDir);
  std::filesystem::remove_all(onMachine);
}

// Whether the mark exists in a mount namespace held open by `ns`; 2 when the
// namespace's /run/testbed is not there at all.
int MarkIn(int ns) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setns(ns, CLONE_NEWNS) != 0 || access("/run/testbed", F_OK) != 0) _exit(2);
    _exit(access("/run/testbed/pid_namespace", F_OK) == 0 ? 1 : 0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The sandbox's mount namespace, held open past the end of the run, keeps
// its /run: the mark is gone from it once the command has ended.
TEST(Sandbox, RemovesItsMarkWhenItEnds) {
  int toCmd[2], fromCmd[2];
  ASSERT_EQ(pipe(toCmd), 0);
  ASSERT_EQ(pipe(fromCmd), 0);
  pid_t sandbox = fork();
  if (sandbox == 0) {
    dup2(toCmd[0], 0);
    dup2(fromCmd[1], 1);
    close(toCmd[1]);
    close(fromCmd[0]);
    execl(SANDBOX_PATH, SANDBOX_PATH, "--", "/bin/sh", "-c", "echo ready; read -r line || :", nullptr);
    _exit(127);
  }
  close(toCmd[0]);
  close(fromCmd[1]);
  char ready[6] = {};
  ASSERT_EQ(read(fromCmd[0], ready, sizeof ready), 6);  // "ready\n": the command runs
  int ns = open(("/proc/" + std::to_string(sandbox) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ns, 0);
  EXPECT_EQ(MarkIn(ns), 1) << "no mark while the command runs";
  close(toCmd[1]);  // the command reads its end and leaves
  int st = 0;
  ASSERT_EQ(waitpid(sandbox, &st, 0), sandbox);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(MarkIn(ns), 0) << "the mark outlived the sandbox";
  close(ns);
  close(fromCmd[0]);
}

}  // namespace
