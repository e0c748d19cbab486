// How the web interface names storage spaces.
#pragma once

#include <string>

#include "zarnplatform_api.h"
#include "zarnstoragecore.h"

namespace ZARN::KRT::STORAGE_WEBUTILS {

class Volume {
 public:
  // The web interface's id of the space ("reuse_1"); empty when it has none
  // or pSpace is NULL.
  ZARNPLATFORM_API static std::string ToUISpaceID(const SPACE_INFO *pSpace) noexcept;
};

}  // namespace ZARN::KRT::STORAGE_WEBUTILS
