// Fixtures are written by tests, so they are read defensively: a fixed size
// bound, no link followed, and a file that is not plain JSON is no answer.
#include "fixture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "zarnjson.h"
#include "zarnplatform_files.h"

namespace zarnplatform {
namespace {

// The name is joined to ZARNPLATFORM_DIR exactly as given; no separator is added here.
std::string PathOf(const char *szName) { return std::string(ZARNPLATFORM_DIR) + szName; }

// Closes its descriptor on destruction when it is not negative, so every early return below still
// closes it; copying is deleted so no descriptor is closed twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int Get() const { return fd_; }
  // Closes now, so that a failed close can be told.
  bool Close() {
    int fd = fd_;
    // Marked closed before close runs, so the destructor never closes the number again, even when
    // this close fails.
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// Opens without following a link, refuses anything but a regular file no larger than maxBytes,
// then reads at most maxBytes + 1 bytes; with maxBytes 4, a 4-byte file reads 4 bytes and then end
// of file, while a file grown to 6 bytes fills all 5 and is refused.
bool ReadBounded(const std::string &path, size_t maxBytes, std::string &text) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the caller.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < 0 || static_cast<size_t>(st.st_size) > maxBytes) return false;
  // One spare byte tells a file that grew past the bound since fstat.
  text.assign(maxBytes + 1, '\0');
  size_t got = 0;
  // read may return fewer bytes than asked, so the loop runs until the buffer is full or read
  // returns 0 at end of file.
  while (got < text.size()) {
    ssize_t n = read(fd.Get(), &text[got], text.size() - got);
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) return false;
  text.resize(got);
  return true;
}

}  // namespace

bool ReadFixture(const char *szName, Json::Value &root) noexcept {
  try {
    std::string text;
    if (!ReadBounded(PathOf(szName), ZARNPLATFORM_FIXTURE_MAX_BYTES, text)) return false;
    return ZARNJsonFromString(root, text) && root.isObject();
  } catch (...) {
    return false;
  }
}

bool AppendRecord(const char *szName, const Json::Value &entry) noexcept {
  try {
    std::string line = ZARNJsonToString(entry);
    if (line.empty()) return false;
    line += '\n';
    // O_APPEND puts each write at the current end of the file and O_CREAT with 0644 makes the
    // record on first use; a missing folder still makes open fail.
    Descriptor fd(open(PathOf(szName).c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.Get() < 0) return false;
    ssize_t n = write(fd.Get(), line.data(), line.size());
    bool whole = n == static_cast<ssize_t>(line.size());
    // Close is the left operand, so it runs even after a short write, and a failed close fails the
    // call.
    return fd.Close() && whole;
  } catch (...) {
    return false;
  }
}

// out is written only on success, so a default the caller set beforehand survives a miss.
bool IntMember(const Json::Value &object, const char *szKey, int &out) {
  if (!object.isObject() || !object.isMember(szKey) || !object[szKey].isInt()) return false;
  out = object[szKey].asInt();
  return true;
}

bool BoolMember(const Json::Value &object, const char *szKey, bool &out) {
  if (!object.isObject() || !object.isMember(szKey) || !object[szKey].isBool()) return false;
  out = object[szKey].asBool();
  return true;
}

bool BoundedText(const Json::Value &value, size_t maxLen, std::string &out) {
  if (!value.isString()) return false;
  std::string text = value.asString();
  if (text.size() > maxLen || text.find('\0') != std::string::npos) return false;
  out.swap(text);
  return true;
}

bool TextMember(const Json::Value &object, const char *szKey, size_t maxLen, std::string &out) {
  return object.isObject() && object.isMember(szKey) && BoundedText(object[szKey], maxLen, out);
}

int FixtureInt(const char *szName, const char *szKey, int fallback) noexcept {
  Json::Value root;
  int value = fallback;
  if (!ReadFixture(szName, root) || !IntMember(root, szKey, value)) return fallback;
  return value;
}

// Needs size greater than the text length to hold the terminator: "VD-1" fits a buffer of 5 but
// not one of 4.
bool CopyText(const std::string &text, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  if (text.size() >= size || text.find('\0') != std::string::npos) {
    buffer[0] = '\0';
    return false;
  }
  memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace zarnplatform
