// An ACL as a test lays it on a file: the attribute's value in the layout
// the kernel keeps (a little-endian version header, then tag, permissions
// and id per entry), written here once as the updater reads it in one place.
#pragma once
#include <endian.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace acl_value {

using Entry = posix_acl_xattr_entry;

// The value of an access or default ACL of these entries, in host order.
inline std::string Acl(const std::vector<Entry> &entries) {
  posix_acl_xattr_header header{htole32(POSIX_ACL_XATTR_VERSION)};
  std::string value(reinterpret_cast<const char *>(&header), sizeof header);
  for (Entry e : entries) {
    e = {htole16(e.e_tag), htole16(e.e_perm), htole32(e.e_id)};
    value.append(reinterpret_cast<const char *>(&e), sizeof e);
  }
  return value;
}
inline std::string Acl(std::initializer_list<Entry> entries) {
  return Acl(std::vector<Entry>(entries));
}

// An entry that names nobody: the owner's, the owning group's, the mask or
// the others'.
inline Entry Obj(uint16_t tag, uint16_t perm) {
  return {tag, perm, static_cast<uint32_t>(ACL_UNDEFINED_ID)};
}

}  // namespace acl_value
