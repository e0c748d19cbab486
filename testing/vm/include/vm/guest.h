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
// Two kernels: Debian's cloud kernel (the default: quick, but without MTD,
// vfat or CUSE) and Debian's generic kernel, which has the drivers of the
// hardware paths. Disks are host image files on virtio-blk, written through
// to the file at once, so that a test may kill QEMU at any moment (a power
// cut: what the guest had not written is lost) and boot again from the same
// disks.
//
// QEMU exits 0 however the guest ended, so a test judges the guest by what
// crosses the port and by the console, never by QEMU's exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vm {

using Ms = std::chrono::milliseconds;

enum class Kernel { Cloud, Generic };

class Guest {
 public:
  // A fresh work folder with an empty image.
  explicit Guest(Kernel kernel = Kernel::Cloud);
  ~Guest();  // kills QEMU if it still runs, removes the work folder
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  // Puts a host file into the image at guestPath, keeping its mode.
  void AddFile(const std::string& hostPath, const std::string& guestPath);
  // Writes a file of the image.
  void AddText(const std::string& guestPath, const std::string& text, mode_t mode = 0644);

  // Kernel modules (file names without .ko) and what they depend on: loaded
  // by the guest's init in order, or only carried, for a module that takes
  // parameters and that the test loads with the guest's
  // "load_module NAME [PARAM=VALUE...]".
  void AddModule(const std::string& name);
  void CarryModule(const std::string& name);

  // Attaches a host image file as the next virtio disk (/dev/vda, /dev/vdb,
  // ... in the order added), its writes reaching the file before the guest
  // hears they are done. cache is QEMU's mode: "directsync" or "none".
  void AddDisk(const std::string& hostImage, const std::string& cache = "directsync");

  // Gives the guest a second serial port, /dev/ttyS1, joined to a unix socket
  // on the host; call before Boot. ConnectSerial connects to it like
  // ConnectPort.
  void AddSerialPort();
  int ConnectSerial(Ms timeout);

  // Builds the initramfs (once) and starts QEMU. False, with the reason in
  // Error(), when the image cannot be built or QEMU cannot start. After the
  // guest ended, or was killed, it boots again with the same image and disks;
  // the console starts empty.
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
  // Waits for QEMU to end by itself: true when it did within the time.
  bool WaitExit(Ms timeout);
  // Ends QEMU at once with SIGKILL, as a power cut would.
  void Kill();
  bool Running();

  std::string Console() const;  // everything the guest printed so far
  const std::string& Error() const { return error_; }

 private:
  int Connect(const std::string& path, Ms timeout);

  Kernel kernel_;
  std::vector<std::string> modules_;  // make-initramfs.sh's arguments
  std::vector<std::string> disks_;    // QEMU -drive values
  bool serial_ = false;
  bool built_ = false;
  std::string work_;  // short: the socket path must fit sun_path
  std::string stage_;
  std::string error_;
  pid_t qemu_ = -1;
  int typeFd_ = -1;       // QEMU's standard input: the guest's console
  size_t consumed_ = 0;   // console bytes already taken by WaitLine
};

}  // namespace vm
