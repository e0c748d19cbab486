// A small Linux guest under QEMU, with a real virtio-serial port named
// "vchannel" whose host end is a unix socket.
//
// The guest boots a Debian kernel (unpacked by tools/setup.sh) and an
// initramfs made from the files a test adds, the libraries they need and
// busybox. Its init loads the port's drivers, runs the test's script
// "/etc/guest.sh", and then runs each line the test types on the console.
// Everything the guest prints on its console is kept in a file; WaitLine
// reads it line by line.
//
// QEMU exits 0 however the guest ended, so a test judges the guest by what
// crosses the port and by the console, never by QEMU's exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace vm {

using Ms = std::chrono::milliseconds;

class Guest {
 public:
  Guest();   // a fresh work folder with an empty image
  ~Guest();  // kills QEMU if it still runs, removes the work folder
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  // Puts a host file into the image at guestPath, keeping its mode.
  void AddFile(const std::string& hostPath, const std::string& guestPath);
  // Writes a file of the image.
  void AddText(const std::string& guestPath, const std::string& text, mode_t mode = 0644);

  // Builds the initramfs and starts QEMU. False, with the reason in Error(),
  // when the image cannot be built or QEMU cannot start.
  bool Boot();

  // Connects to QEMU's end of the port; the caller owns the descriptor.
  // -1 when QEMU did not listen within the time.
  int ConnectPort(Ms timeout);

  // Types one line into the guest's console shell.
  void Type(const std::string& line);
  // The rest of the next console line that begins with prefix, looking only
  // past the lines taken so far; nullopt on time-out or when the guest ended.
  std::optional<std::string> WaitLine(const std::string& prefix, Ms timeout);

  // Types "exit" and waits for the guest to power off; kills QEMU when it
  // does not within the time. True when the guest ended by itself.
  bool Shutdown(Ms timeout);

  std::string Console() const;  // everything the guest printed so far
  const std::string& Error() const { return error_; }

 private:
  bool Running();
  bool WaitExit(Ms timeout);
  void Kill();

  std::string work_;  // short: the socket path must fit sun_path
  std::string stage_;
  std::string error_;
  pid_t qemu_ = -1;
  int typeFd_ = -1;       // QEMU's standard input: the guest's console
  size_t consumed_ = 0;   // console bytes already taken by WaitLine
};

}  // namespace vm
