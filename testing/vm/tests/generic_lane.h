// What the generic-kernel lane's tests share: a guest on the generic kernel
// with the probe program, and host-side helpers for the images it uses.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vm/guest.h"

namespace lane {

using vm::Ms;

constexpr Ms kBoot(60000);
constexpr Ms kStep(20000);

// Runs a host program to its end: its standard output, or nullopt when it
// did not exit with 0.
std::optional<std::string> Output(std::vector<std::string> args);
std::string ReadBytes(const std::string& path, size_t offset, size_t len);
// Puts value at bytes[at..at+3], least significant byte first, as the
// flash's tables hold their numbers.
void PutLE32(std::string& bytes, size_t at, uint32_t value);
// A host file of size zero bytes in the test's folder.
std::string Image(const std::string& name, off_t size);

class Generic : public ::testing::Test {
 protected:
  Generic();
  void BootAndWait();
  // Types a command and expects its exit status 0.
  void Run(const std::string& command);
  // Starts a device stand-in in the guest and waits for its node.
  void StartDevice(const std::string& command, const std::string& node);
  // Every line of a guest file, one by one through the console.
  std::vector<std::string> GuestLines(const std::string& path);

  vm::Guest guest_;
};

}  // namespace lane
