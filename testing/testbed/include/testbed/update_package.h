// A package folder as the updater finds it: images of given sizes, a VERSION
// file and a checksum list whose entry lines are made by the platform's own
// tool and the core library's sample, so the updater's checks accept them.
// Each test case can then be one row of a table: which files, how big, which
// listed, which generation of content.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace testbed {

struct PackageFile {
  PackageFile(std::string fileName, size_t fileSize = 64, bool isListed = true,
              std::string copyOf = {})
      : name(std::move(fileName)), size(fileSize), listed(isListed), copyFrom(std::move(copyOf)) {}
  std::string name;      // relative to the package folder; may hold a subfolder
  size_t size;           // bytes
  bool listed;           // gets a line in "checksum.zarn"
  std::string copyFrom;  // when set, the file is a copy of this one instead
};

struct UpdatePackage {
  std::string dir;                 // made empty first
  std::string version;             // content of "VERSION"; not written when empty
  std::vector<PackageFile> files;
  std::string tag = "new";         // content generation: "old" and "new" differ
};

// The bytes of a file of that name, size and generation: the line
// "<tag> <name>\n" repeated and cut to size.
std::string PackageFileContent(const std::string& name, size_t size, const std::string& tag);

// The checksum-list entry line of dir/name, with its newline. Needs the
// platform's checksum tool at "/usr/bin/cksum".
std::string ChecksumEntryLine(const std::string& dir, const std::string& name);

// Writes the whole folder; throws on failure. "VERSION" gets a list line
// when it is written, like every listed file.
void WriteUpdatePackage(const UpdatePackage& package);

}  // namespace testbed
