// The power-cut table in a real machine: the update runs in a guest whose
// disks are image files written through to the host, QEMU is killed while
// the update backs up, installs the kernel image or stages, and the guest
// boots again from the same disks and runs the update once more. What the
// guest had not flushed is gone. The guest reports how its runs ended; the
// host reads the disks after each boot, as the device holds them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cut_bed.h"
#include "testbed/files.h"
#include "vm/guest.h"
#include "vm_update_guest.h"

namespace {

using cut::CutBed;
using cut::Join;
using vm::Ms;

constexpr Ms kBoot(60000);
constexpr Ms kUpdate(240000);
// The images are four times their sandbox size, so that each copy lasts long
// enough for the kill to land inside it.
constexpr int kScale = 4;

const char kGuestSetUp[] = R"(
ln -s /dev/vda /dev/zarnboot1
ln -s /dev/vdb /dev/zarnboot2
ln -s /dev/vdc /dev/md0
mkdir -p /etc.defaults /initrd /volume1 /var/log
mount -t ext4 /dev/vdd /volume1
mount -t tmpfs tmpfs /proc/sys/kernel && printf 0 > /proc/sys/kernel/zarn_install_flag
)";

struct Row {
  const char *name;
  const char *during;  // a guest shell test that becomes true once the step runs
};

const Row kRows[] = {
    {"backup", "-e /volume1/zarnb@ckup/zImage"},
    {"kernel image", "\"$(head -c 5 /tmp/update.progress 2>/dev/null)\" = P:40:"},
    {"staging", "-e /volume1/ZarnUpgrade.tar"},
};

class VmCut : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<CutBed>(cut::Flow::kFull, kScale);
    std::vector<cut::SysEvent> entries;
    std::vector<std::string> problems = bed_->Calibrate(&entries);
    ASSERT_TRUE(problems.empty()) << "the uncut update in the sandbox:" << Join(problems);
    bed_->Fresh();
    for (const std::string &image : bed_->Release()) guest_.AddDisk(image, "directsync");
    vmcut::AddUpdateTools(guest_);
    guest_.AddText("/etc/guest.sh", kGuestSetUp);
  }

  void BootAndWait() {
    ASSERT_TRUE(guest_.Boot()) << guest_.Error();
    ASSERT_TRUE(guest_.WaitLine("guest: ready", kBoot)) << guest_.Console();
  }

  // The disks as the device holds them, checked with check, and let go again.
  std::vector<std::string> OnTheDisks(
      const std::function<std::vector<std::string>()> &check) {
    bed_->Resume();
    std::vector<std::string> problems = check();
    bed_->Release();
    return problems;
  }

  std::unique_ptr<CutBed> bed_;
  vm::Guest guest_;
};

TEST_P(VmCut, TheNextBootFinishesTheUpdate) {
  const Row &row = GetParam();
  BootAndWait();
  guest_.Type(std::string("(/volume1/upd@te/updater >/dev/null 2>&1 &); until [ ") + row.during +
              " ]; do :; done; echo cut: now");
  ASSERT_TRUE(guest_.WaitLine("cut: now", kUpdate)) << guest_.Console();
  guest_.Kill();
  std::string found;
  std::vector<std::string> problems = OnTheDisks([&] {
    found = bed_->Found();
    return bed_->CheckAfterCut();
  });

  BootAndWait();
  guest_.Type(
      "/volume1/upd@te/updater >/dev/null 2>&1; echo \"next: $? $(head -c 5 /tmp/update.progress)\"");
  std::optional<std::string> next = guest_.WaitLine("next: ", kUpdate);
  ASSERT_TRUE(next) << guest_.Console();
  EXPECT_TRUE(guest_.Shutdown(Ms(20000))) << guest_.Console();
  int status = std::stoi(*next);
  std::string progress = next->substr(next->find(' ') + 1);
  std::vector<std::string> after =
      OnTheDisks([&] { return bed_->CheckAfterNextRun(status, progress); });
  for (std::string &p : after) problems.push_back("next run: " + p);
  printf("[cut] vm power during %s: %s; %s\n", row.name, found.c_str(),
         problems.empty() ? "holds" : "FAILS");
  EXPECT_TRUE(problems.empty()) << row.name << Join(problems);
}

INSTANTIATE_TEST_SUITE_P(Rows, VmCut, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                           std::string name = info.param.name;
                           for (char &c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

}  // namespace
