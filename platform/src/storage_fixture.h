// The one storage fixture that the storage library, the web utilities and
// the web API runner's volume calls all answer from:
//   {"disks":  [{"name": "sata1", "serial": "VD-01", "port": 1}],
//    "spaces": [{"id": "space_1", "ui_id": "reuse_1", "path": "/volume1",
//                "disks": ["sata1"], "vanish_at_poll": 3}],
//    "fail":   ["DiskSerialGet"]}
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zarnplatform {

struct FixtureDisk {
  std::string name;
  int port = 0;
  std::optional<std::string> serial;  // absent: reading the serial fails
};

struct FixtureSpace {
  std::string identifier;
  std::string referencePath;  // also the path of the volume it holds
  std::string uiId;           // empty: the web interface has no id for it
  std::vector<std::string> disks;
  int vanishAtPoll = 1;       // 0: its volume never goes away
};

struct StorageFixture {
  std::vector<FixtureDisk> disks;
  std::vector<FixtureSpace> spaces;
  std::vector<std::string> failing;  // functions that fail whatever they are asked

  const FixtureDisk *FindDisk(const std::string &name) const;
  const FixtureSpace *FindSpace(const std::string &identifier) const;
};

// Loads the storage fixture for a call of szFunction (NULL: a call that
// cannot be made to fail this way). False when the fixture is absent or
// malformed, or when it names szFunction among those that fail.
bool LoadStorageFixture(StorageFixture &fixture, const char *szFunction) noexcept;

}  // namespace zarnplatform
