/*
 * Host-side helpers run programs, read and patch image bytes, and make empty image files, while
 * the Generic fixture adds the probe, boots the guest and drives its shell by typing commands.
 * Each typed command ends with an echoed marker line, and WaitLine returns the text after that
 * marker prefix on the console.
 */
#include "generic_lane.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace lane {

std::optional<std::string> Output(std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // A failed execv exits 127, so Output returns nullopt.
    _exit(127);
  }
  // The parent must close the write end, or read never sees end of file.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return text;
}

std::string ReadBytes(const std::string& path, size_t offset, size_t len) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(len, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(len));
  // Shrinks to what was read: 6 bytes asked at 2 bytes before the end give 2.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

void PutLE32(std::string& bytes, size_t at, uint32_t value) {
  // For example, 0x12345678 gives the bytes 78 56 34 12.
  for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
}

std::string Image(const std::string& name, off_t size) {
  std::string path = std::string(testing::TempDir()) + "/" + name;
  unlink(path.c_str());
  std::ofstream(path, std::ios::binary);
  // truncate grows the empty file to size bytes of zeros.
  EXPECT_EQ(truncate(path.c_str(), size), 0);
  return path;
}

Generic::Generic() : guest_(vm::Kernel::Generic) {
  guest_.AddFile(HW_PROBE_PATH, "/usr/bin/hw-probe");
}

void Generic::BootAndWait() {
  ASSERT_TRUE(guest_.Boot()) << guest_.Error();
  ASSERT_TRUE(guest_.WaitLine("guest: ready", kBoot)) << guest_.Console();
}

void Generic::Run(const std::string& command) {
  guest_.Type(command + "; echo guest: done $?");
  // WaitLine returns the text after the prefix, here the command's $?.
  ASSERT_EQ(guest_.WaitLine("guest: done ", kStep), "0") << command << "\n" << guest_.Console();
}

void Generic::StartDevice(const std::string& command, const std::string& node) {
  guest_.Type(command + " >/dev/console 2>&1 &");
  // Checks up to 100 times, 0.1 s apart, for the character node.
  Run("for i in $(seq 100); do [ -c " + node + " ] && break; sleep 0.1; done; [ -c " + node + " ]");
}

std::vector<std::string> Generic::GuestLines(const std::string& path) {
  guest_.Type("sed 's/^/line: /' " + path + "; echo guest: lines end");
  std::vector<std::string> lines;
  for (;;) {
    // An empty prefix takes every console line; only "line: " ones are kept, minus those 6
    // characters.
    std::optional<std::string> line = guest_.WaitLine("", kStep);
    if (!line || *line == "guest: lines end") break;
    if (line->rfind("line: ", 0) == 0) lines.push_back(line->substr(6));
  }
  return lines;
}

}  // namespace lane
