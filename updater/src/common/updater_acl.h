// An ACL as the kernel keeps it in a file's attribute: a little-endian
// version header, then one fixed-size entry per user, group, mask or other.
// Read from the attribute's bytes, never through a library that would
// follow the file's path.
#pragma once

#include <endian.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace updater_acl {

constexpr char kAccess[] = "system.posix_acl_access";
constexpr char kDefault[] = "system.posix_acl_default";

struct Entry {
  uint16_t tag;   // ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ...
  uint16_t perm;  // ACL_READ | ACL_WRITE | ACL_EXECUTE
  uint32_t id;    // the user or group a named entry names
};

// The entries of an attribute's value, in host order; none when the value
// is not an ACL of this layout.
inline std::vector<Entry> Entries(const char *value, size_t size) {
  posix_acl_xattr_header header;
  posix_acl_xattr_entry entry;
  std::vector<Entry> out;
  if (size < sizeof header || (size - sizeof header) % sizeof entry != 0) return out;
  memcpy(&header, value, sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return out;
  for (size_t at = sizeof header; at < size; at += sizeof entry) {
    memcpy(&entry, value + at, sizeof entry);
    out.push_back({le16toh(entry.e_tag), le16toh(entry.e_perm), le32toh(entry.e_id)});
  }
  return out;
}

}  // namespace updater_acl
