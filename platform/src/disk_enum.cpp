// Disks, their ports and their serial numbers, from the storage fixture.
#include <cstring>

#include "core_string_list.h"
#include "fixture_file.h"
#include "record_list.h"
#include "storage_fixture.h"

using zarnplatform::FixtureDisk;
using zarnplatform::StorageFixture;

namespace {

// A null filter or a null port pointer lets every disk pass.
bool Passes(const FixtureDisk &disk, const DISK_FILTER *pFilter) {
  return pFilter == nullptr || pFilter->pPortType == nullptr || disk.port == *pFilter->pPortType;
}

}  // namespace

extern "C" {

ZARNPLATFORM_API int ZARNDiskPortEnum(int portType, YLIBSZLIST **ppList) {
  StorageFixture fixture;
  // The names are pushed onto the caller's existing list. If a push fails, -1 is returned and the
  // names pushed before it stay in the list.
  if (ppList == nullptr || *ppList == nullptr) return -1;
  if (!zarnplatform::LoadStorageFixture(fixture, "ZARNDiskPortEnum")) return -1;
  for (const FixtureDisk &disk : fixture.disks) {
    if (disk.port == portType && YLIBCSzListPush(ppList, disk.name.c_str()) < 0) return -1;
  }
  return 0;
}

ZARNPLATFORM_API int DiskInfoEnum(const DISK_FILTER *pFilter, DISK_INFO_LIST **ppHead) {
  if (ppHead == nullptr) return -1;
  zarnplatform::RecordListBuilder<DISK_INFO_LIST> list(ppHead);
  StorageFixture fixture;
  if (!zarnplatform::LoadStorageFixture(fixture, "DiskInfoEnum")) return -1;
  for (const FixtureDisk &disk : fixture.disks) {
    if (!Passes(disk, pFilter)) continue;
    DISK_INFO_LIST *pNode = list.Add();
    // A node that cannot be made, or a name CopyText rejects, ends the whole enumeration. The
    // result of Abandon is then returned.
    if (pNode == nullptr ||
        !zarnplatform::CopyText(disk.name, pNode->disk.szName, sizeof pNode->disk.szName)) {
      return list.Abandon();
    }
  }
  // Count is the number of disks added to the list.
  return list.Count();
}

ZARNPLATFORM_API void DiskInfoEnumFree(DISK_INFO_LIST *pHead) { zarnplatform::FreeRecordList(pHead); }

ZARNPLATFORM_API int DiskSerialGet(const char *szDisk, char *szSerial, int cbSerial) {
  if (szDisk == nullptr || szSerial == nullptr || cbSerial <= 0) return -1;
  // The output is empty for every failure that happens before CopyText runs.
  szSerial[0] = '\0';
  size_t len = strnlen(szDisk, ZARN_DISK_NAME_SIZE);
  // A length of 32 means no NUL was found within the size of a disk name. Such a name is refused
  // before the fixture is read.
  if (len == ZARN_DISK_NAME_SIZE) return -1;
  return zarnplatform::Guarded([&] {
    StorageFixture fixture;
    if (!zarnplatform::LoadStorageFixture(fixture, "DiskSerialGet")) return -1;
    const FixtureDisk *pDisk = fixture.FindDisk(std::string(szDisk, len));
    // The serial is optional. An unknown disk and a disk with no serial both give -1.
    if (pDisk == nullptr || !pDisk->serial) return -1;
    return zarnplatform::CopyText(*pDisk->serial, szSerial, static_cast<size_t>(cbSerial)) ? 0 : -1;
  });
}

}  // extern "C"
