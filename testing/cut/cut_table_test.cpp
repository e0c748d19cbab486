// The power-cut table: each update flow is cut at every named step and at
// seeded random changes; after each cut the disks are what reached the
// device, the rows of what must be found are checked, and the next run with
// the same package must finish the job (or, for the faulty package, give
// the old set back).
//
// CUT_SEED replays a random run; CUT_POINTS sets how many random points;
// CUT_CHANGE cuts at that one change alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cut_bed.h"
#include "cut_points.h"
#include "testbed/files.h"

namespace {

using cut::CutBed;
using cut::CutPoint;
using cut::Flow;
using cut::Join;
using cut::Loss;
using cut::SysEvent;
using cut::TraceResult;

bool Never(const SysEvent &) { return false; }

long EnvNumber(const char *name, long fallback) {
  const char *v = getenv(name);
  return v == nullptr || *v == '\0' ? fallback : strtol(v, nullptr, 10);
}

class CutTable : public ::testing::TestWithParam<Flow> {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<CutBed>(GetParam());
    std::vector<std::string> problems = bed_->Calibrate(&entries_);
    ASSERT_TRUE(problems.empty()) << "the uncut update itself:" << Join(problems);
  }

  // One row: cut, look at the disks, run again, look again.
  void CutAndCheck(const CutPoint &point, Loss loss) {
    std::string label = std::string(cut::FlowName(GetParam())) + " " +
                        (loss == Loss::kPower ? "power" : "kill") + " at " + point.name;
    bed_->Fresh();
    TraceResult r = bed_->Run(cut::RuleFor(point));
    if (!r.cut) {
      ADD_FAILURE() << label << ": the run ended (" << r.status << ") before the point";
      return;
    }
    label += " (" + std::string(r.at.name) + (r.at.exit ? " done " : " ") + r.at.path +
             (r.at.path2.empty() ? "" : " -> " + r.at.path2) + ")";
    bed_->Restart(loss);
    std::string found = bed_->Found();
    std::vector<std::string> problems = bed_->CheckAfterCut();
    TraceResult next = bed_->Run(Never);
    std::vector<std::string> after =
        bed_->CheckAfterNextRun(next.status, testbed::ReadFile("/tmp/update.progress"));
    for (std::string &p : after) problems.push_back("next run: " + p);
    printf("[cut] %s: %s; %s\n", label.c_str(), found.c_str(), problems.empty() ? "holds" : "FAILS");
    fflush(stdout);
    ++tried_;
    EXPECT_TRUE(problems.empty()) << label << Join(problems);
  }

  std::unique_ptr<CutBed> bed_;
  std::vector<SysEvent> entries_;
  long tried_ = 0;
};

TEST_P(CutTable, EveryNamedStep) {
  std::vector<CutPoint> points = cut::NamedPoints(entries_);
  ASSERT_FALSE(points.empty());
  for (const CutPoint &point : points) {
    for (Loss loss : {Loss::kPower, Loss::kKill}) CutAndCheck(point, loss);
  }
  printf("[cut] %s: %ld named cuts\n", cut::FlowName(GetParam()), tried_);
}

TEST_P(CutTable, SeededRandomChanges) {
  long changes = cut::CountChanges(entries_);
  ASSERT_GT(changes, 0);
  unsigned seed = static_cast<unsigned>(EnvNumber("CUT_SEED", std::random_device{}()));
  long points = EnvNumber("CUT_POINTS", 20);
  printf("[cut] %s: seed %u, %ld points over %ld changes (replay: CUT_SEED=%u)\n",
         cut::FlowName(GetParam()), seed, points, changes, seed);
  std::mt19937 gen(seed);
  std::uniform_int_distribution<long> pick(1, changes);
  if (long only = EnvNumber("CUT_CHANGE", 0); only > 0) {
    CutAndCheck(cut::NthChange(only), Loss::kPower);
    return;
  }
  for (long i = 0; i < points; ++i) CutAndCheck(cut::NthChange(pick(gen)), Loss::kPower);
  printf("[cut] %s: %ld random cuts\n", cut::FlowName(GetParam()), tried_);
}

INSTANTIATE_TEST_SUITE_P(Flows, CutTable,
                         ::testing::Values(Flow::kFull, Flow::kSmall, Flow::kGroup, Flow::kRollback),
                         [](const ::testing::TestParamInfo<Flow> &info) {
                           return std::string(cut::FlowName(info.param));
                         });

}  // namespace
