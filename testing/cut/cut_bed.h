// The machine a cut update runs on, and what must be found after the cut:
// both boot partitions, the system partition and the volume as real file
// systems on loop devices over image files, the package folder on the
// volume, and the boot lock's install flag. A power cut is the device state
// at the kill: the image files are copied while the page cache of the
// mounted file systems still holds whatever was not flushed, and the next
// run starts on the copies.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cut_tracer.h"

namespace cut {

enum class Flow { kFull, kSmall, kGroup, kRollback };

// How the tree dies: the power goes (unflushed writes are lost), or only the
// processes are killed (the page cache reaches the disk at the unmount).
enum class Loss { kPower, kKill };

const char *FlowName(Flow flow);

// Relative path to content, for every file of a file system.
using FileMap = std::map<std::string, std::string>;

struct Disk {
  const char *name;  // "boot1", "boot2", "md0", "volume"
  const char *dev;   // the fixed name the updater opens ("" for the volume)
  const char *fs;
  long kib;
  std::string loop;
};

class CutBed {
 public:
  // Images scale times their usual size, for a slower machine to be cut in.
  explicit CutBed(Flow flow, int scale = 1);
  ~CutBed();

  // Runs the flow once uncut and takes what it leaves as what the next run
  // must give; the calls it made go to entries. Problems of the uncut run.
  std::vector<std::string> Calibrate(std::vector<SysEvent> *entries);
  // Live disks from the pristine images, attached, nothing of a run left.
  void Fresh();
  // Lets go of the live images (for another machine to run on them) and
  // takes them back.
  std::vector<std::string> Release();
  void Resume();
  // The image files of the disks, in the order boot1, boot2, md0, volume.
  std::vector<std::string> Images() const;
  // The disks as the image files hold them now (written while released),
  // checked as the next boot must check them, and attached.
  void Reboot();
  // Keeps a copy of the disks under name, and puts it back.
  void Hold(const std::string &name);
  void Back(const std::string &name);
  // Takes images (as Images() orders them) as the pristine disks: the old
  // sets and the package are read from them. Calibrate again after it.
  void Adopt(const std::vector<std::string> &images);
  // One updater run of the flow, cut where rule says.
  TraceResult Run(const CutRule &rule);
  // One uncut run of the flow; the calls it made go to entries.
  TraceResult Record(std::vector<SysEvent> *entries);
  // The disks as the device holds them after the tree died, attached again.
  void Restart(Loss loss);

  // What must hold after the cut, before the next run: problems, empty when
  // the row holds.
  std::vector<std::string> CheckAfterCut();
  // A short account of what the disks hold: which set is on the second boot
  // partition, how much of the old set the backup holds.
  std::string Found();
  // What must hold once the next run with the same package has ended with
  // status and left the progress record.
  std::vector<std::string> CheckAfterNextRun(int status, const std::string &progress);

  Flow flow() const { return flow_; }
  bool Faulty() const { return flow_ == Flow::kRollback; }

 private:
  std::vector<std::string> TakeNewSet(const TraceResult &run);
  std::vector<std::string> TakeFault(const TraceResult &run);
  void LayPristine();
  long FitBootPartition(Disk &d, const std::string &content, long leastKib, long mostKib);
  void LayPackage(const std::string &folder);
  void Attach();
  void Detach();
  void Repair(const Disk &disk);
  FileMap ReadDisk(const Disk &disk);
  FileMap ReadBootSet(int partition);
  void ExpectWhole(int partition, const FileMap &now, std::vector<std::string> *problems);
  void ExpectBackup(int partition, const FileMap &now, std::vector<std::string> *problems);
  void ExpectPackage(std::vector<std::string> *problems);

  Flow flow_;
  int scale_;
  std::vector<Disk> disks_;
  FileMap oldBoot_[2], newBoot_[2], package_;
  int faultStatus_ = 0;
  long bootFree_[2] = {0, 0};  // KiB free on each boot partition with the old set
  std::vector<std::string> repaired_;  // what the last restart's e2fsck did
};

// The problems a check found, one indented line each, for a failure message.
std::string Join(const std::vector<std::string> &lines);

}  // namespace cut
