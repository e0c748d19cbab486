/*
 * Files that a power cut left without a name on a boot partition: the
 * folder that dropped a name reached the device before the inode that still
 * counted it, and the file-system check kept the file in "lost+found",
 * where it takes the room the set needs.
 */
#ifndef UPDATER_LOST_H
#define UPDATER_LOST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Frees szDir/lost+found of copies of the count files of pOriginals. Only a
 * file the check named "#<inode>", root's own with one link and the length
 * of an original counts; any other is left alone. One that holds the very
 * bytes of an original (length and CRC-32) is removed. One that does not,
 * such as a copy cut short, is moved to "<szVolume>/zarnb@ckup.lost/" and
 * never removed; it stays in place, logged, where szVolume lies on a RAM
 * file system or has no room for it. Only for a folder whose file system
 * nobody but the caller writes. 0, or -1 when lost+found cannot be read or
 * flushed. */
int UPDTRemoveLostCopies(const char *szDir, const char *const *pOriginals, int count,
                         const char *szVolume);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* UPDTRemoveLostCopies for originals held as strings. */
inline int UPDTRemoveLostCopiesOf(const char *szDir, const std::vector<std::string> &originals,
                                  const char *szVolume) {
  std::vector<const char *> names;
  for (const std::string &o : originals) names.push_back(o.c_str());
  return UPDTRemoveLostCopies(szDir, names.data(), static_cast<int>(names.size()), szVolume);
}
#endif

#endif /* UPDATER_LOST_H */
