/*
 * Builds an update package folder. It recreates the dir, writes an optional VERSION and each file
 * (generated filler or a copy), and then writes checksum.zarn with one line per listed file,
 * VERSION first. Each file is written before its line is made, because the line is computed from
 * the file on disk by the cksum tool and ZARNChecksumSampleGet.
 */
#include "testbed/update_package.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "testbed/files.h"
#include "ylibc_checksum.h"

namespace testbed {

namespace {

// What "/usr/bin/cksum -o 3 -- name" prints in dir, without its newline;
// run without a shell, so any name is taken as it is.
std::string ToolLine(const std::string& dir, const std::string& name) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // The child's stdout is the pipe, and it works in dir so that the name stays relative. Exit
    // 126 means chdir failed and 127 means the exec failed.
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl("/usr/bin/cksum", "cksum", "-o", "3", name.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  // Reads until EOF. EOF comes only because the parent closed its write end above and the child
  // has exited.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing newlines are stripped first, so output of nothing but newlines counts as empty and
  // throws.
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) {
    throw std::runtime_error("checksum tool failed on " + dir + "/" + name);
  }
  return out;
}

}  // namespace

std::string PackageFileContent(const std::string& name, size_t size, const std::string& tag) {
  // Name "a", tag "t", size 10 repeats "t a\n" and cuts it to "t a\nt a\nt ". A size of 0 gives
  // "".
  const std::string line = tag + " " + name + "\n";
  std::string content;
  content.reserve(size);
  while (content.size() < size) content += line;
  content.resize(size);
  return content;
}

std::string ChecksumEntryLine(const std::string& dir, const std::string& name) {
  int64_t position = -1, sum = 0, size = 0;
  if (ZARNChecksumSampleGet((dir + "/" + name).c_str(), &position, &sum, &size) != 0) {
    throw std::runtime_error("no sample of " + dir + "/" + name);
  }
  // Tool output X, position 10, size 90 and sum 5 make the line "X 100 5\n".
  return ToolLine(dir, name) + " " + std::to_string(size + position) + " " +
         std::to_string(sum) + "\n";
}

void WriteUpdatePackage(const UpdatePackage& package) {
  namespace fs = std::filesystem;
  // Everything earlier in dir is removed, so files of a previous package cannot linger.
  fs::remove_all(package.dir);
  fs::create_directories(package.dir);
  std::string list;
  if (!package.version.empty()) {
    WriteFile(package.dir + "/VERSION", package.version);
    list += ChecksumEntryLine(package.dir, "VERSION");
  }
  for (const PackageFile& f : package.files) {
    std::string path = package.dir + "/" + f.name;
    // Names may hold subfolders, which are created here.
    fs::create_directories(fs::path(path).parent_path());
    if (f.copyFrom.empty()) {
      WriteFile(path, PackageFileContent(f.name, f.size, package.tag));
    } else {
      fs::copy_file(f.copyFrom, path, fs::copy_options::overwrite_existing);
    }
    // Unlisted files are still written but get no line in checksum.zarn.
    if (f.listed) list += ChecksumEntryLine(package.dir, f.name);
  }
  WriteFile(package.dir + "/checksum.zarn", list);
}

}  // namespace testbed
