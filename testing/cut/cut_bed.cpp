#include "cut_bed.h"

#include "cut_points.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>

#include "boot_fixture.h"
#include "testbed/files.h"
#include "testbed/loop_device.h"
#include "testbed/update_package.h"

namespace cut {
namespace {

namespace fs = std::filesystem;

const std::string kWork = "/tmp/cut";
const std::string kVolume = "/volume1";
const std::string kPkg = kVolume + "/upd@te";
const std::string kBackup = kVolume + "/zarnb@ckup";
const std::string kLook = "/run/cut/look";
const char *const kRunMounts[] = {"/tmp/bootmnt", "/tmpRoot", "/run/cut/look"};
const char *const kBootNames[] = {"zImage", "rd.gz", "grub_cksum.zarn"};
const char kFlagDir[] = "/proc/sys/kernel";
// Image sizes (times the bed's scale): at least 1 MiB each, as real ones are,
// and the new set larger than the old.
constexpr long kOldZImage = 1024 << 10, kOldRd = 1280 << 10;
constexpr long kNewZImage = 1152 << 10, kNewRd = 1536 << 10;
// The order of a folder's names follows the file system's hash seed: fixed,
// so that a seed replays the same calls.
const char kFixedIds[] =
    "-U 0b5e7a1c-2d3f-4e5a-8b6c-7d8e9f0a1b2c -E hash_seed=0b5e7a1c-2d3f-4e5a-8b6c-7d8e9f0a1b2c ";

void Sh(const std::string &cmd) {
  if (system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Images are mostly holes: copies keep them so.
void CopyImage(const std::string &from, const std::string &to) {
  Sh("cp --sparse=always " + from + " " + to);
}

std::string Image(const Disk &d) { return kWork + "/" + d.name + ".img"; }
std::string Pristine(const Disk &d) { return kWork + "/" + d.name + ".pristine"; }
std::string Snapshot(const Disk &d) { return kWork + "/" + d.name + ".snap"; }

// Bytes that look like a compressed image and never repeat between files.
std::string Noise(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char &c : out) c = static_cast<char>(gen());
  return out;
}

void UnmountAll(const std::string &dir) {
  while (testbed::IsMountPoint(dir)) {
    if (umount2(dir.c_str(), MNT_DETACH) != 0) break;
  }
}

// Every regular file below root; a name the file system cannot stat reads
// as damaged, so that the checks see it.
FileMap ReadTree(const std::string &root) {
  FileMap out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root, ec).string();
    if (rel.rfind("lost+found", 0) == 0) continue;
    bool regular = it->is_regular_file(ec);
    if (ec) {
      out[rel] = "<damaged>";
      ec.clear();
    } else if (regular) {
      out[rel] = testbed::ReadFile(it->path().string());
    }
  }
  return out;
}

std::string Describe(const FileMap &m, const std::string &name) {
  auto it = m.find(name);
  return it == m.end() ? "missing" : std::to_string(it->second.size()) + " bytes";
}

std::string VersionFile(const std::string &product, int build) {
  return "majorversion=\"7\"\nminorversion=\"" + product.substr(2) +
         "\"\nbuildphase=\"0\"\nproductversion=\"" + product + "\"\nbuildnumber=\"" +
         std::to_string(build) + "\"\n";
}

int SemValue() {
  int id = semget(0x9335808, 1, 0);
  return id < 0 ? 1 : semctl(id, 0, GETVAL);
}

// A set at 0 that no operation ever touched: made by a run cut before its
// first value. Nobody holds it, and the next take makes it again.
bool NeverSetFree() {
  int id = semget(0x9335808, 1, 0);
  struct semid_ds ds;
  return id >= 0 && semctl(id, 0, GETVAL) == 0 && semctl(id, 0, IPC_STAT, &ds) == 0 &&
         ds.sem_otime == 0;
}

std::vector<std::string> Args(Flow flow) {
  switch (flow) {
    case Flow::kSmall:
      return {"-r", kVolume};
    case Flow::kGroup:
      return {"-g"};
    default:
      return {};
  }
}

}  // namespace

const char *FlowName(Flow flow) {
  switch (flow) {
    case Flow::kFull:
      return "full";
    case Flow::kSmall:
      return "small";
    case Flow::kGroup:
      return "group";
    case Flow::kRollback:
      return "rollback";
  }
  return "?";
}

CutBed::CutBed(Flow flow, int scale)
    : flow_(flow),
      scale_(scale),
      disks_{{"boot1", "/dev/zarnboot1", "ext2", 8192, ""},
             {"boot2", "/dev/zarnboot2", "ext2", 8192, ""},
             {"md0", "/dev/md0", "ext4", 65536, ""},
             {"volume", "", "ext4", 98304, ""}} {
  bootfix::InstallChecksumTool();
  fs::create_directories(kWork);
  for (const char *dir : kRunMounts) fs::create_directories(dir);
  // This kernel has no install flag: a tmpfs over its folder holds one, so
  // that the boot lock is really taken.
  testbed::MountTmpfs(kFlagDir, 1 << 16);
  testbed::WriteFile(std::string(kFlagDir) + "/zarn_install_flag", "0");
  fs::create_directories("/initrd");
  fs::create_directories("/etc.defaults");
  testbed::WriteFile("/etc.defaults/VERSION", VersionFile("7.1", 42000));
  testbed::WriteFile("/etc.defaults/zarninfo.conf",
                     std::string("unique=\"zarn_x86_test\"\nsupportraid=\"yes\"\n") +
                         (Faulty() ? "support_dual_head=\"yes\"\n" : ""));
  int id = semget(0x9335808, 1, 0);
  if (id >= 0) semctl(id, 0, IPC_RMID);
  try {
    LayPristine();
  } catch (...) {
    Detach();  // a loop device outlives the sandbox otherwise
    throw;
  }
}

CutBed::~CutBed() {
  Detach();
  umount2(kFlagDir, MNT_DETACH);
}

std::string AttachLoop(const std::string &image) {
  std::string dev = testbed::AttachLoop(image);
  if (dev.empty()) throw std::runtime_error("no loop device for " + image);
  return dev;
}

void CutBed::Attach() {
  for (Disk &d : disks_) {
    d.loop = AttachLoop(Image(d));
    if (*d.dev != '\0') {
      unlink(d.dev);
      fs::create_symlink(d.loop, d.dev);
    }
  }
  fs::create_directories(kVolume);
  if (mount(disks_[3].loop.c_str(), kVolume.c_str(), "ext4", 0, nullptr) != 0) {
    throw std::runtime_error("cannot mount the volume");
  }
}

void CutBed::Detach() {
  for (const char *dir : kRunMounts) UnmountAll(dir);
  UnmountAll(kVolume);
  for (Disk &d : disks_) {
    if (!d.loop.empty()) system(("losetup -d " + d.loop).c_str());
    d.loop.clear();
  }
}

// The files that only live while the machine runs go with it.
void ForgetTheRun() {
  for (const char *path : {"/tmp/update.progress", "/tmp/checksum.zarn.tmp",
                           "/tmp/checksum.zarn.recover", "/tmp/cut/updater.out"}) {
    unlink(path);
  }
  testbed::WriteFile(std::string(kFlagDir) + "/zarn_install_flag", "0");
}

namespace {

// The files of the old set on a boot partition, in a folder laid as the
// partition holds them: the factory partition keeps the boot loader's
// settings, the second one its checksum list.
void LayOldSet(const std::string &old, int part, const std::string &folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const char *name : kBootNames) fs::copy_file(old + "/" + name, folder + "/" + name);
  if (part == 0) {
    fs::create_directories(folder + "/boot/grub");
    fs::copy_file(old + "/boot/grub/grub.conf", folder + "/boot/grub/grub.conf");
  } else {
    fs::copy_file(old + "/checksum.zarn", folder + "/checksum.zarn");
  }
}

long FreeKib(const std::string &image) {
  FILE *p = popen(("dumpe2fs -h " + image + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) throw std::runtime_error("dumpe2fs " + image);
  long blocks = -1, size = 0;
  char line[256];
  while (fgets(line, sizeof line, p) != nullptr) {
    sscanf(line, "Free blocks: %ld", &blocks);
    sscanf(line, "Block size: %ld", &size);
  }
  pclose(p);
  if (blocks < 0 || size <= 0) throw std::runtime_error("no free blocks in " + image);
  return blocks * size / 1024;
}

void MakeFs(const Disk &d, long kib, const std::string &content) {
  Sh("truncate -s 0 " + Image(d) + " && truncate -s " + std::to_string(kib) + "K " + Image(d) +
     " && mkfs." + d.fs + " -q -F " + kFixedIds + (content.empty() ? "" : "-m 0 -d " + content + " ") +
     Image(d));
}

}  // namespace

// A boot partition as tight as a real one: the old set, and free room
// between least and most, for an update the room for what the new set adds
// but less than its largest image, so that it cannot keep a temporary copy
// of every image beside the old one. No blocks are reserved: the room the
// updater sees is the room there is.
long CutBed::FitBootPartition(Disk &d, const std::string &content, long leastKib, long mostKib) {
  const long want = leastKib + (mostKib - leastKib) / 2;
  long kib = d.kib * scale_, free = 0;
  for (int tries = 0; tries < 6; ++tries) {
    MakeFs(d, kib, content);
    free = FreeKib(Image(d));
    if (free > leastKib + 64 && free < mostKib - 64) break;
    // Whole 4 KiB blocks: the guest writes its disks with direct I/O.
    kib = (kib - (free - want)) / 4 * 4;
  }
  if (free <= leastKib || free >= mostKib) {
    throw std::runtime_error(std::string("cannot fit ") + d.name + ": " + std::to_string(free) + " KiB free");
  }
  d.kib = kib;
  return free;
}

void CutBed::LayPristine() {
  const std::string old = kWork + "/old";
  fs::remove_all(old);
  fs::create_directories(old + "/boot/grub");
  testbed::WriteFile(old + "/zImage", Noise(scale_ * kOldZImage, 1));
  testbed::WriteFile(old + "/rd.gz", Noise(scale_ * kOldRd, 2));
  testbed::WriteFile(old + "/grub_cksum.zarn", "old grub checksum\n");
  testbed::WriteFile(old + "/boot/grub/grub.conf", "old grub.conf\n");
  std::string list;
  for (const char *name : kBootNames) list += testbed::ChecksumEntryLine(old, name);
  testbed::WriteFile(old + "/checksum.zarn", list);
  const long grow = scale_ * (kNewZImage + kNewRd - kOldZImage - kOldRd) / 1024;
  const long largest = scale_ * kNewRd / 1024;
  for (int part = 0; part < 2; ++part) {
    const std::string folder = kWork + "/set" + std::to_string(part);
    LayOldSet(old, part, folder);
    bootFree_[part] = FitBootPartition(disks_[part], folder, grow, largest);
  }
  for (size_t i = 2; i < disks_.size(); ++i) MakeFs(disks_[i], disks_[i].kib * scale_, "");
  Attach();
  for (int part = 0; part < 2; ++part) oldBoot_[part] = ReadBootSet(part);
  LayPackage(kPkg);
  package_ = ReadTree(kPkg);
  Detach();
  for (const Disk &d : disks_) CopyImage(Image(d), Pristine(d));
}

void CutBed::LayPackage(const std::string &folder) {
  fs::create_directories(folder);
  testbed::WriteFile(folder + "/VERSION",
                     "unique=\"zarn_x86_test\"\n" + VersionFile("7.2", 42100) +
                         "extractsize=\"100\"\npackageextractsize=\"0\"\n"
                         "indexdbextractsize=\"0\"\nzarnhdpackimgextractsize=\"0\"\n");
  testbed::WriteFile(folder + "/zImage", Noise(scale_ * kNewZImage, 11));
  testbed::WriteFile(folder + "/rd.gz", Noise(scale_ * kNewRd, 12));
  testbed::WriteFile(folder + "/grub_cksum.zarn", "new grub checksum\n");
  std::vector<std::string> listed = {"VERSION", "zImage", "rd.gz", "grub_cksum.zarn",
                                     "hda1.tgz", "updater"};
  if (flow_ == Flow::kGroup) {
    testbed::WriteFile(folder + "/grub.conf", "new grub.conf\n");
    testbed::WriteFile(folder + "/.update_zarnboot1", "");
    listed.push_back("grub.conf");
  }
  // The second stage fails: a package file without a checksum line stops
  // the System Migration copy of a dual-head system.
  if (Faulty()) testbed::WriteFile(folder + "/notes.txt", "not in the list\n");
  const std::string sysroot = kWork + "/sysroot";
  fs::create_directories(sysroot + "/etc");
  testbed::WriteFile(sysroot + "/etc/release", "7.2\n");
  Sh("tar -cJf " + folder + "/hda1.tgz -C " + sysroot + " .");
  // The same program without its debug sections: the copies an update makes
  // of it stay small.
  Sh(std::string("strip -o ") + folder + "/updater " + UPDATER_PATH);
  std::string list;
  for (const std::string &name : listed) list += testbed::ChecksumEntryLine(folder, name);
  testbed::WriteFile(folder + "/checksum.zarn", list);
}

std::vector<std::string> CutBed::Calibrate(std::vector<SysEvent> *entries) {
  std::vector<std::string> problems;
  if (Faulty()) {
    // The set the faulty package writes before its second stage fails.
    Fresh();
    problems = TakeNewSet(Run(RuleFor({"flash done", IsProgressWrite("P:100:"), 1, true})));
  }
  Fresh();
  TraceResult run = Record(entries);
  std::vector<std::string> more = Faulty() ? TakeFault(run) : TakeNewSet(run);
  problems.insert(problems.end(), more.begin(), more.end());
  return problems;
}

std::vector<std::string> CutBed::Release() {
  Detach();
  return Images();
}

void CutBed::Resume() {
  ForgetTheRun();
  Attach();
}

void CutBed::Fresh() {
  Detach();
  for (const Disk &d : disks_) CopyImage(Pristine(d), Image(d));
  ForgetTheRun();
  Attach();
}

TraceResult CutBed::Run(const CutRule &rule) {
  std::vector<std::string> argv = {kPkg + "/updater"};
  for (const std::string &a : Args(flow_)) argv.push_back(a);
  chdir("/");
  return TraceRun(argv, "/tmp/cut/updater.out", rule);
}

TraceResult CutBed::Record(std::vector<SysEvent> *entries) {
  return Run([entries](const SysEvent &ev) {
    if (!ev.exit) entries->push_back(ev);
    return false;
  });
}

void CutBed::Restart(Loss loss) {
  if (loss == Loss::kPower) {
    for (const Disk &d : disks_) CopyImage(Image(d), Snapshot(d));
  }
  Detach();
  if (loss == Loss::kKill) {
    repaired_.clear();
    ForgetTheRun();
    Attach();
    return;
  }
  for (const Disk &d : disks_) fs::rename(Snapshot(d), Image(d));
  Reboot();
}

void CutBed::Reboot() {
  Detach();
  repaired_.clear();
  for (const Disk &d : disks_) Repair(d);
  ForgetTheRun();
  Attach();
}

std::string Held(const Disk &d, const std::string &name) { return kWork + "/" + d.name + "." + name; }

void CutBed::Hold(const std::string &name) {
  Detach();
  for (const Disk &d : disks_) CopyImage(Image(d), Held(d, name));
  ForgetTheRun();
  Attach();
}

void CutBed::Back(const std::string &name) {
  Detach();
  for (const Disk &d : disks_) CopyImage(Held(d, name), Image(d));
  ForgetTheRun();
  Attach();
}

void CutBed::Adopt(const std::vector<std::string> &images) {
  if (images.size() != disks_.size()) throw std::runtime_error("adopt: wrong number of disks");
  Detach();
  for (size_t i = 0; i < disks_.size(); ++i) CopyImage(images[i], Pristine(disks_[i]));
  Fresh();
  for (int part = 0; part < 2; ++part) oldBoot_[part] = ReadBootSet(part);
  package_ = ReadTree(kPkg);
}

// As the machine's next boot must for a file system that was not unmounted:
// e2fsck replays a journal, and mends what an ext2 without one keeps of a
// cut: an inode that no folder names (a file written and synced whose name
// had not reached the device, or the image a rename replaced). Preen mode
// refuses those, so the check answers yes. What it cannot mend is damage.
void CutBed::Repair(const Disk &d) {
  int status = system(("e2fsck -y " + Image(d) + " >/dev/null 2>&1").c_str());
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 8;
  if (code == 0) return;
  repaired_.push_back(std::string(d.name) + (code < 4 ? " repaired" : " damaged (e2fsck " +
                                                                          std::to_string(code) + ")"));
}

FileMap CutBed::ReadDisk(const Disk &disk) {
  if (mount(disk.loop.c_str(), kLook.c_str(), disk.fs, MS_RDONLY, nullptr) != 0) return {};
  FileMap out = ReadTree(kLook);
  UnmountAll(kLook);
  return out;
}

FileMap CutBed::ReadBootSet(int partition) { return ReadDisk(disks_[partition]); }

// Each file of the boot set is the old image or the new one, never a cut
// one; missing only where one of the two sets lacks it, or where a tight
// partition had the old image removed (emptied first) before its
// replacement was written: that needs the old one whole in the backup,
// beside a whole state, which ExpectBackup checks for any set that is
// neither old nor new.
void CutBed::ExpectWhole(int part, const FileMap &now, std::vector<std::string> *problems) {
  FileMap names = oldBoot_[part];
  names.insert(newBoot_[part].begin(), newBoot_[part].end());
  // Every flow backs up the second boot partition; a group update also the
  // first, which it refreshes.
  bool backedUp = part == 1 || flow_ == Flow::kGroup;
  for (const auto &[name, unused] : names) {
    auto it = now.find(name);
    auto was = oldBoot_[part].find(name);
    auto will = newBoot_[part].find(name);
    bool gone = it == now.end() || (backedUp && it->second.empty());
    bool whole = gone ? backedUp || was == oldBoot_[part].end() || will == newBoot_[part].end()
                      : (was != oldBoot_[part].end() && was->second == it->second) ||
                           (will != newBoot_[part].end() && will->second == it->second);
    if (!whole) {
      problems->push_back(std::string(disks_[part].name) + "/" + name +
                          " is neither the old nor the new file (" + Describe(now, name) + ")");
    }
  }
}

// A boot partition that holds neither the old set nor the new one needs a
// whole set in the backup: the old one, or for a run after a finished
// update the new one. The backup keeps each file under its last name
// ("boot/grub/grub.conf" as "grub.conf"). Only a group update changes the
// first boot partition.
void CutBed::ExpectBackup(int part, const FileMap &now, std::vector<std::string> *problems) {
  if ((part == 0 && flow_ != Flow::kGroup) || now == oldBoot_[part] || now == newBoot_[part]) {
    return;
  }
  const std::string disk = disks_[part].name;
  FileMap backup = ReadTree(kBackup);
  auto leaf = [](const std::string &name) { return name.substr(name.rfind('/') + 1); };
  // The files of set that the update replaces, where the backup does not
  // hold them as set has them.
  auto missed = [&](const FileMap &set, const FileMap &other) {
    std::vector<std::string> out;
    for (const auto &[name, content] : set) {
      auto there = other.find(name);
      if (there != other.end() && there->second == content) continue;  // not replaced
      auto kept = backup.find(leaf(name));
      if (kept == backup.end() || kept->second != content) out.push_back(name);
    }
    return out;
  };
  // A run after a finished one backs up the new set: either set will do,
  // as long as it is whole.
  std::vector<std::string> old = missed(oldBoot_[part], newBoot_[part]);
  if (!old.empty() && !missed(newBoot_[part], oldBoot_[part]).empty()) {
    for (const std::string &name : old) {
      problems->push_back(disk + " holds neither set and the backup of " + name +
                          " is not the old file (" + Describe(backup, leaf(name)) + ")");
    }
  }
  // The state tells the next run to restore this partition: whole, from its
  // header to its closing line.
  std::string state = testbed::ReadFile(kBackup + ".state");
  if (state.rfind("zarnb@ckup ", 0) != 0 || state.size() < 5 ||
      state.compare(state.size() - 5, 5, "\nend\n") != 0 ||
      state.find(std::string("\ndevice ") + disks_[part].dev + "\n") == std::string::npos) {
    problems->push_back(disk + " holds neither set and the state is not whole or not its own (" +
                        (state == "<missing>" ? state : std::to_string(state.size()) + " bytes") + ")");
  }
}

// The package folder holds every file it held before the first run.
void CutBed::ExpectPackage(std::vector<std::string> *problems) {
  FileMap now = ReadTree(kPkg);
  for (const auto &[name, content] : package_) {
    auto it = now.find(name);
    if (it == now.end() || it->second != content) {
      problems->push_back("the package folder lost " + name + " (" + Describe(now, name) + ")");
    }
  }
}

std::vector<std::string> CutBed::Images() const {
  std::vector<std::string> images;
  for (const Disk &d : disks_) images.push_back(Image(d));
  return images;
}

std::string CutBed::Found() {
  FileMap boot2 = ReadBootSet(1);
  std::string set = boot2 == oldBoot_[1] ? "old set" : boot2 == newBoot_[1] ? "new set" : "mixed set";
  for (const std::string &p : repaired_) set += ", " + p;
  if (!fs::exists(kBackup)) return set + ", no backup";
  FileMap backup = ReadTree(kBackup);
  int whole = 0;
  for (const auto &[name, content] : oldBoot_[1]) {
    auto kept = backup.find(name);
    whole += kept != backup.end() && kept->second == content;
  }
  return set + ", backup " + std::to_string(whole) + "/" + std::to_string(oldBoot_[1].size()) +
         " old files";
}

std::string Join(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &l : lines) out += "\n  " + l;
  return out;
}

std::vector<std::string> CutBed::CheckAfterCut() {
  std::vector<std::string> problems;
  for (const std::string &p : repaired_) {
    if (p.find("damaged") != std::string::npos) problems.push_back(p);
  }
  for (int part = flow_ == Flow::kGroup ? 0 : 1; part < 2; ++part) {
    FileMap now = ReadBootSet(part);
    ExpectWhole(part, now, &problems);
    ExpectBackup(part, now, &problems);
  }
  ExpectPackage(&problems);
  // The kernel undoes a dead holder's hold on the boot lock.
  if (int sem = SemValue(); sem != 1 && !NeverSetFree()) {
    problems.push_back("the boot lock is held: " + std::to_string(sem));
  }
  return problems;
}

std::vector<std::string> CutBed::CheckAfterNextRun(int status, const std::string &progress) {
  std::vector<std::string> problems;
  if (Faulty()) {
    if (status != faultStatus_) {
      problems.push_back("the next run ended " + std::to_string(status) + ", not " +
                         std::to_string(faultStatus_));
    }
  } else if (status != 0 || progress.rfind("R:0:", 0) != 0) {
    problems.push_back("the next run ended " + std::to_string(status) + " with progress \"" +
                       progress.substr(0, 8) + "\"");
  }
  Restart(Loss::kKill);  // what the next run left, from the disks
  for (int part = 0; part < 2; ++part) {
    const FileMap &want = Faulty() ? oldBoot_[part] : newBoot_[part];
    if (ReadBootSet(part) != want) {
      problems.push_back(std::string(disks_[part].name) + " does not hold the " +
                         (Faulty() ? "old" : "new") + " set");
    }
  }
  for (const std::string &left : {kBackup, kBackup + ".state"}) {
    if (fs::exists(left)) problems.push_back(left + " is still on the volume");
  }
  if (int sem = SemValue(); sem != 1) {
    problems.push_back("the boot lock is not free: " + std::to_string(sem));
  }
  ExpectPackage(&problems);
  return problems;
}

std::vector<std::string> CutBed::TakeNewSet(const TraceResult &run) {
  std::vector<std::string> problems;
  Restart(Loss::kKill);
  for (int part = 0; part < 2; ++part) newBoot_[part] = ReadBootSet(part);
  if (!Faulty() && run.status != 0) {
    problems.push_back("an uncut update ended " + std::to_string(run.status));
  }
  if (newBoot_[1] == oldBoot_[1]) problems.push_back("the update changed nothing");
  return problems;
}

std::vector<std::string> CutBed::TakeFault(const TraceResult &run) {
  std::vector<std::string> problems;
  faultStatus_ = run.status;
  if (run.status == 0) problems.push_back("the faulty package was installed");
  if (run.status >= 128) problems.push_back("the faulty update died: " + std::to_string(run.status));
  Restart(Loss::kKill);
  if (ReadBootSet(1) != oldBoot_[1]) problems.push_back("the failed update left boot2 changed");
  ExpectPackage(&problems);
  return problems;
}

}  // namespace cut
