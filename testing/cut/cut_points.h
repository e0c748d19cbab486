// Where a cut lands: the named steps of an update, found by their system
// calls and paths in the trace of an uncut run, and the n-th change to a
// file system that outlives a power cut.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cut_tracer.h"

namespace cut {

struct CutPoint {
  std::string name;
  std::function<bool(const SysEvent &)> match;  // tested on call entries
  long occurrence = 1;                          // the n-th matching entry
  bool after = false;                           // cut at its return, else before it
};

// True for a change to the boot partitions, the system partition or the
// volume (a sync() included); "/tmp" is memory and goes with the power.
bool Persistent(const SysEvent &ev);

// The write of a progress record that begins with record.
std::function<bool(const SysEvent &)> IsProgressWrite(const std::string &record);

// The rule that cuts the tree at the point.
CutRule RuleFor(const CutPoint &point);

// The named steps of the flow that the recorded call entries show; steps
// the flow does not take are left out.
std::vector<CutPoint> NamedPoints(const std::vector<SysEvent> &entries);

// Right before the n-th persistent change (1-based), so after the one before.
CutPoint NthChange(long n);
long CountChanges(const std::vector<SysEvent> &entries);

}  // namespace cut
