// The sandboxed test programs and the demo, started anywhere but inside the
// sandbox, refuse at once and change nothing. "Anywhere" is a throwaway view
// of this machine that the test makes for itself, never the machine itself:
// private mount, PID, IPC, network and UTS namespaces, an overlay of "/",
// fresh /dev, /run and /tmp, a read-only /proc. It carries none of the
// sandbox's marks but the variable a shell might have exported, and a guard
// that failed would still only have written into the view.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds the view under a private tmpfs, runs the command in it and notes
// in the results folder what it printed, its status and every path it left
// in the view.
constexpr const char* kBareRun = R"(set -eu
results=$1; shift
mount -t tmpfs -o mode=0755 view /mnt
mkdir /mnt/upper /mnt/work /mnt/root
mount -t overlay -o lowerdir=/,upperdir=/mnt/upper,workdir=/mnt/work overlay /mnt/root
mount -t proc -o ro proc /mnt/root/proc
for d in dev run tmp; do mount -t tmpfs -o mode=0755 view /mnt/root/$d; done
touch /mnt/root/dev/null && mount --bind /dev/null /mnt/root/dev/null
rc=0
SANDBOX=1 timeout -s KILL 60 chroot /mnt/root "$@" >"$results/out" 2>"$results/err" || rc=$?
echo "$rc" >"$results/rc"
find /mnt/upper /mnt/root/dev /mnt/root/run /mnt/root/tmp -mindepth 1 ! -path /mnt/root/dev/null \
  >"$results/left"
)";

struct BareRun {
  int exitCode = -1;
  std::string out, err, left;
  double seconds = 0;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int Wait(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

BareRun RunBare(const std::vector<std::string>& command) {
  char folder[] = "/tmp/sandbox_guard_test.XXXXXX";
  BareRun run;
  if (mkdtemp(folder) == nullptr) return run;
  std::vector<std::string> args = {"/usr/bin/unshare", "--mount", "--pid",  "--ipc",   "--net",
                                   "--uts",            "--fork",  "--kill-child", "/bin/sh", "-c",
                                   kBareRun,           "bare",    folder};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int viewStatus = Wait(pid);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string dir = folder;
  run.out = Slurp(dir + "/out");
  run.err = Slurp(dir + "/err");
  run.left = Slurp(dir + "/left");
  std::string rc = Slurp(dir + "/rc");
  if (viewStatus == 0 && !rc.empty()) run.exitCode = std::atoi(rc.c_str());
  std::filesystem::remove_all(dir);
  return run;
}

// The line a refused program prints; `shown` is its command as a shell would
// take it back.
std::string Refusal(const std::string& name, const std::string& shown) {
  return name + ": runs only inside the sandbox, never on the machine itself: " +
         std::string(SANDBOX_PATH) + " -- " + shown + "\n";
}

struct Case {
  const char* what;  // what the program would do to a machine
  std::vector<std::string> command;
  std::string refusal;
};

std::vector<Case> Cases() {
  std::string build = BUILD_DIR, tools = std::string(PROJECT_DIR) + "/tools";
  // `shown`: the argument in the refusal, quoted where a shell would split it.
  auto test = [&](const char* what, const std::string& path, const std::string& arg = "",
                  const std::string& shown = "") {
    std::string name = path.substr(path.rfind('/') + 1);
    std::vector<std::string> command = {build + "/" + path};
    if (!arg.empty()) command.push_back(arg);
    std::string line = command[0];
    if (!arg.empty()) line += " " + (shown.empty() ? arg : shown);
    return Case{what, command, Refusal(name, line)};
  };
  return {
      test("appends users to /etc/passwd", "core/core_credentials_test"),
      test("links the core library statically", "core/core_servicecfg_static_test"),
      test("writes /etc.defaults from a GoogleTest environment",
           "guestinfo/hostquery_tesk_test"),
      test("removes /sbin/reboot", "updater/updater_reboot_test", "--gtest_filter=*",
           "'--gtest_filter=*'"),
      test("freezes file systems", "cmdd/cmdd_fs_freeze_test", "--gtest_repeat=2"),
      test("is registered outside zem_add_test", "testing/cut_table_test"),
      test("makes the channel's queues", "vmcomm/queue_demo", "it's here", "'it'\\''s here'"),
      test("starts both daemons and makes the queues", "bench/channel_bench", "--runs=1"),
      test("makes loop devices, file systems and mounts", "bench/copy_bench", ""),
      {"writes /sbin/runlevel",
       {"/bin/sh", tools + "/demo.sh", build},
       "demo.sh: runs only inside the sandbox, never on the machine itself: " + build +
           "/testing/sandbox -- " + tools + "/demo.sh " + build + "\n"},
  };
}

TEST(SandboxGuard, BareRunsRefuseAtOnceAndChangeNothing) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.command[0] + " (" + c.what + ")");
    BareRun run = RunBare(c.command);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, c.refusal);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.left, "") << "written in the view";
    EXPECT_LT(run.seconds, 10.0);
  }
}

// Inside the sandbox, with its files, its variables and its view, a process
// that is not in the sandbox's own PID namespace is still refused.
TEST(SandboxGuard, TheSandboxsFilesAndVariablesAloneDoNotPass) {
  std::string program = std::string(BUILD_DIR) + "/core/core_credentials_test";
  std::string cmd = "SANDBOX_QUIET_LOG=1 " + std::string(SANDBOX_PATH) + " -- /usr/bin/unshare --pid --fork " + program +
                    " 2>&1; echo \"exit $?\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  EXPECT_EQ(out, Refusal("core_credentials_test", program) + "exit 1\n");
}

}  // namespace
