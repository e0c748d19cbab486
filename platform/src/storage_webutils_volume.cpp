// The web interface's id of a storage space, from the storage fixture.
#include <cstring>

#include "storage_fixture.h"
#include "zarnstoragewebutils.h"

namespace ZARN::KRT::STORAGE_WEBUTILS {

std::string Volume::ToUISpaceID(const SPACE_INFO *pSpace) noexcept {
  try {
    zarnplatform::StorageFixture fixture;
    if (pSpace == nullptr || !zarnplatform::LoadStorageFixture(fixture, nullptr)) return "";
    size_t len = strnlen(pSpace->szIdentifier, sizeof pSpace->szIdentifier);
    const zarnplatform::FixtureSpace *pFound =
        fixture.FindSpace(std::string(pSpace->szIdentifier, len));
    return pFound != nullptr ? pFound->uiId : "";
  } catch (...) {
    return "";
  }
}

}  // namespace ZARN::KRT::STORAGE_WEBUTILS
