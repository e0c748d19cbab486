// The power-cut table: each update flow is cut at every named step and at
// seeded random changes; after each cut the disks are what reached the
// device, the rows of what must be found are checked, and the next run with
// the same package must finish the job (or, for the faulty package, give
// the old set back). A cut of the run after a cut is checked the same way.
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
                        (loss == Loss::kPower ? "power" : "kill") + " at ";
    bed_->Fresh();
    if (CutAt(point, loss, &label)) CheckTheNextRun(label);
  }

  // Runs the flow cut at point and restarts the disks as the loss leaves
  // them; the label gets where the cut landed.
  bool CutAt(const CutPoint &point, Loss loss, std::string *label) {
    TraceResult r = bed_->Run(cut::RuleFor(point));
    *label += point.name;
    if (!r.cut) {
      ADD_FAILURE() << *label << ": the run ended (" << r.status << ") before the point";
      return false;
    }
    *label += " (" + std::string(r.at.name) + (r.at.exit ? " done " : " ") + r.at.path +
              (r.at.path2.empty() ? "" : " -> " + r.at.path2) + ")";
    bed_->Restart(loss);
    return true;
  }

  void CheckTheNextRun(const std::string &label) {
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

  // The changes a first cut may land on: any, or for the faulty package one
  // of its rollback's restore (a change to the boot partition after the
  // flash phase).
  std::vector<long> FirstCuts() const {
    std::vector<long> out;
    long n = 0;
    bool flashed = false;
    auto flashDone = cut::IsProgressWrite("P:100:");
    for (const SysEvent &ev : entries_) {
      flashed = flashed || flashDone(ev);
      if (!cut::Persistent(ev)) continue;
      ++n;
      if (!bed_->Faulty() || (flashed && ev.path.rfind("/tmp/bootmnt/", 0) == 0)) out.push_back(n);
    }
    return out;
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

// A cut of the run that follows a cut: the first cut at a random change
// (for the faulty package, in its rollback's restore), the next run cut at
// a random change of its own, and the run after it must finish the job.
TEST_P(CutTable, CutsOfTheRunAfterACut) {
  std::vector<long> firsts = FirstCuts();
  ASSERT_FALSE(firsts.empty());
  unsigned seed = static_cast<unsigned>(EnvNumber("CUT_SEED", std::random_device{}()));
  long points = EnvNumber("CUT_POINTS", 10);
  printf("[cut] %s: seed %u, %ld double cuts (replay: CUT_SEED=%u)\n", cut::FlowName(GetParam()),
         seed, points, seed);
  std::mt19937 gen(seed);
  for (long i = 0; i < points; ++i) {
    std::string label = std::string(cut::FlowName(GetParam())) + " power at ";
    bed_->Fresh();
    if (!CutAt(cut::NthChange(firsts[std::uniform_int_distribution<size_t>(0, firsts.size() - 1)(gen)]),
               Loss::kPower, &label)) {
      continue;
    }
    // The calls of the next run, uncut, from the same disks.
    bed_->Hold("first-cut");
    std::vector<SysEvent> second;
    bed_->Record(&second);
    bed_->Back("first-cut");
    long changes = cut::CountChanges(second);
    ASSERT_GT(changes, 0) << label << ": the next run changes nothing";
    label += ", then at ";
    if (CutAt(cut::NthChange(std::uniform_int_distribution<long>(1, changes)(gen)), Loss::kPower,
              &label)) {
      CheckTheNextRun(label);
    }
  }
  printf("[cut] %s: %ld double cuts\n", cut::FlowName(GetParam()), tried_);
}

INSTANTIATE_TEST_SUITE_P(Flows, CutTable,
                         ::testing::Values(Flow::kFull, Flow::kSmall, Flow::kGroup, Flow::kRollback),
                         [](const ::testing::TestParamInfo<Flow> &info) {
                           return std::string(cut::FlowName(info.param));
                         });

}  // namespace
