// Storage spaces and the disks they lie on, from the storage fixture.
#include <cstring>

#include "core_string_list.h"
#include "fixture_file.h"
#include "record_list.h"
#include "storage_fixture.h"

using zarnplatform::FixtureSpace;
using zarnplatform::StorageFixture;

extern "C" {

ZARNPLATFORM_API int ZARNSpaceInfoEnum(int flags, SPACE_INFO **ppHead) {
  (void)flags;
  if (ppHead == nullptr) return -1;
  // The builder sets *ppHead to NULL at once, so every failure below, including a fixture that
  // cannot be loaded, leaves no list behind.
  zarnplatform::RecordListBuilder<SPACE_INFO> list(ppHead);
  StorageFixture fixture;
  if (!zarnplatform::LoadStorageFixture(fixture, "ZARNSpaceInfoEnum")) return -1;
  for (const FixtureSpace &space : fixture.spaces) {
    SPACE_INFO *pNode = list.Add();
    // A node that cannot be made or filled frees every node built so far and returns -1.
    if (pNode == nullptr ||
        !zarnplatform::CopyText(space.identifier, pNode->szIdentifier, sizeof pNode->szIdentifier) ||
        !zarnplatform::CopyText(space.referencePath, pNode->szReferencePath,
                                sizeof pNode->szReferencePath)) {
      return list.Abandon();
    }
  }
  return list.Count();
}

ZARNPLATFORM_API int ZARNSpaceDiskEnum(const SPACE_INFO *pSpace, YLIBSZLIST **ppList) {
  if (pSpace == nullptr || ppList == nullptr || *ppList == nullptr) return -1;
  // strnlen stops at the field's end; a length equal to the field size means there is no
  // terminator, and the call is refused rather than read past it.
  size_t len = strnlen(pSpace->szIdentifier, sizeof pSpace->szIdentifier);
  if (len == sizeof pSpace->szIdentifier) return -1;
  return zarnplatform::Guarded([&] {
    StorageFixture fixture;
    if (!zarnplatform::LoadStorageFixture(fixture, "ZARNSpaceDiskEnum")) return -1;
    const FixtureSpace *pFound = fixture.FindSpace(std::string(pSpace->szIdentifier, len));
    if (pFound == nullptr) return -1;
    for (const std::string &disk : pFound->disks) {
      if (YLIBCSzListPush(ppList, disk.c_str()) < 0) return -1;
    }
    // The count is the number of this space's disks alone.
    return static_cast<int>(pFound->disks.size());
  });
}

ZARNPLATFORM_API void ZARNSpaceInfoFree(SPACE_INFO *pHead) { zarnplatform::FreeRecordList(pHead); }

}  // extern "C"
