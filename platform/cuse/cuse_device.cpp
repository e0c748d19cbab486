/*
 * Connects a CuseDevice to libfuse's CUSE low-level loop. ServeCuseDevice registers the callbacks
 * with one Session, and each callback finds that Session through the request's user data. Open
 * hands each file a new handle with its own OpenFile, whose position Read and Write advance by
 * what the device reports. Release tells the device through Written only for a handle that moved
 * bytes by writing. Ioctl answers in two rounds: it first names the caller's memory to copy, then
 * runs the request.
 */
#include "cuse_device.h"

#define FUSE_USE_VERSION 31
#include <fuse3/cuse_lowlevel.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zarnplatform {

// These defaults let a device that only overrides the ioctl methods refuse reads and writes with
// EINVAL.
ssize_t CuseDevice::Read(uint64_t, char *, size_t) { return -EINVAL; }
ssize_t CuseDevice::Write(uint64_t, const char *, size_t) { return -EINVAL; }
void CuseDevice::Written(uint64_t) {}

namespace {

struct OpenFile {
  uint64_t pos = 0;
  bool wrote = false;
};

// The session is single-threaded: one request at a time.
struct Session {
  CuseDevice *dev = nullptr;
  std::map<uint64_t, OpenFile> files;
  uint64_t next = 1;
};

Session &Of(fuse_req_t req) { return *static_cast<Session *>(fuse_req_userdata(req)); }

void Open(fuse_req_t req, fuse_file_info *fi) {
  Session &s = Of(req);
  // Handles start at 1 and grow for the whole session, so no two open files share one.
  fi->fh = s.next++;
  s.files[fi->fh] = OpenFile{};
  fi->direct_io = 1;
  // The kernel keeps no offset for this file, so the offset argument is ignored and each handle's
  // own pos is used instead.
  fi->nonseekable = 1;
  fuse_reply_open(req, fi);
}

void Release(fuse_req_t req, fuse_file_info *fi) {
  Session &s = Of(req);
  auto it = s.files.find(fi->fh);
  if (it != s.files.end()) {
    if (it->second.wrote) s.dev->Written(it->second.pos);
    s.files.erase(it);
  }
  fuse_reply_err(req, 0);
}

void Read(fuse_req_t req, size_t size, off_t, fuse_file_info *fi) {
  Session &s = Of(req);
  // operator[] makes a fresh OpenFile at position 0 if the handle is unknown.
  OpenFile &f = s.files[fi->fh];
  std::vector<char> buf(size);
  ssize_t n = s.dev->Read(f.pos, buf.data(), size);
  if (n < 0) {
    fuse_reply_err(req, static_cast<int>(-n));
    return;
  }
  // For example, at pos 100 a device answering 40 moves the next read to 140; an answer of 0 reads
  // as end of file.
  f.pos += static_cast<uint64_t>(n);
  fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
}

void Write(fuse_req_t req, const char *buf, size_t size, off_t, fuse_file_info *fi) {
  Session &s = Of(req);
  OpenFile &f = s.files[fi->fh];
  ssize_t n = s.dev->Write(f.pos, buf, size);
  if (n < 0) {
    fuse_reply_err(req, static_cast<int>(-n));
    return;
  }
  f.pos += static_cast<uint64_t>(n);
  // A write that moved no bytes does not mark the file, so Release will not call Written for it.
  f.wrote = f.wrote || n > 0;
  fuse_reply_write(req, static_cast<size_t>(n));
}

// Unrestricted ioctls: the kernel first asks without data, and the device
// names the areas of the caller's memory it reads and writes; the second
// call brings them.
void Ioctl(fuse_req_t req, int cmd, void *arg, fuse_file_info *, unsigned, const void *in,
           size_t cbIn, size_t cbOut) {
  CuseDevice &dev = *Of(req).dev;
  unsigned request = static_cast<unsigned>(cmd);
  size_t needIn = 0, needOut = 0;
  if (!dev.IoctlShape(request, needIn, needOut)) {
    fuse_reply_err(req, ENOTTY);
    return;
  }
  // For example, a request needing 144 input bytes first arrives with cbIn 0. The retry names 144
  // bytes at arg, and the second call then passes this test.
  if (cbIn < needIn || cbOut < needOut) {
    struct iovec inArea = {arg, needIn}, outArea = {arg, needOut};
    fuse_reply_ioctl_retry(req, needIn ? &inArea : nullptr, needIn ? 1 : 0,
                           needOut ? &outArea : nullptr, needOut ? 1 : 0);
    return;
  }
  std::vector<char> out(needOut);
  int err = dev.Ioctl(request, reinterpret_cast<uintptr_t>(arg), in, out.data());
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_ioctl(req, 0, needOut ? out.data() : nullptr, needOut);
}

}  // namespace

int ServeCuseDevice(const char *szName, CuseDevice &dev) {
  std::string devname = std::string("DEVNAME=") + szName;
  const char *info[] = {devname.c_str()};
  cuse_info ci{};
  ci.dev_info_argc = 1;
  ci.dev_info_argv = info;
  // Without unrestricted ioctls the kernel would not accept the retry's memory areas.
  ci.flags = CUSE_UNRESTRICTED_IOCTL;
  cuse_lowlevel_ops ops{};
  ops.open = Open;
  ops.release = Release;
  ops.read = Read;
  ops.write = Write;
  ops.ioctl = Ioctl;
  Session session;
  session.dev = &dev;
  // Foreground, single-threaded.
  char prog[] = "cuse", fg[] = "-f", single[] = "-s";
  char *argv[] = {prog, fg, single, nullptr};
  // 3 counts the entries before the null. The Session on the stack lives until the loop returns.
  return cuse_lowlevel_main(3, argv, &ci, &ops, &session);
}

}  // namespace zarnplatform
