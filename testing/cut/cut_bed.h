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
  explicit CutBed(Flow flow);
  ~CutBed();

  // Live disks from the pristine images, attached, nothing of a run left.
  void Fresh();
  // One updater run of the flow, cut where rule says.
  TraceResult Run(const CutRule &rule);
  // The disks as the device holds them after the tree died, attached again.
  void Restart(Loss loss);

  // What must hold after the cut, before the next run: problems, empty when
  // the row holds.
  std::vector<std::string> CheckAfterCut();
  // What must hold once the next run with the same package has ended.
  std::vector<std::string> CheckAfterNextRun(const TraceResult &next);
  // Takes the boot partitions as run left them as the new set: the end of
  // an uncut good update, or a faulty one cut once its flash phase is done.
  std::vector<std::string> TakeNewSet(const TraceResult &run);
  // Takes the end of an uncut faulty update as what its next run must give.
  std::vector<std::string> TakeFault(const TraceResult &run);

  Flow flow() const { return flow_; }
  bool Faulty() const { return flow_ == Flow::kRollback; }

 private:
  void LayPristine();
  void LayPackage(const std::string &folder);
  void Attach();
  void Detach();
  FileMap ReadDisk(const Disk &disk);
  FileMap ReadBootSet(int partition);
  void ExpectWhole(int partition, const FileMap &now, std::vector<std::string> *problems);
  void ExpectBackup(const FileMap &now, std::vector<std::string> *problems);
  void ExpectPackage(std::vector<std::string> *problems);

  Flow flow_;
  std::vector<Disk> disks_;
  FileMap oldBoot_[2], newBoot_[2], package_;
  int faultStatus_ = 0;
};

}  // namespace cut
