/*
 * Finds where to cut an update from the call trace of an uncut run. Small matchers recognise a
 * step by call kind and by paths under the boot mount, the backup folder and the progress file.
 * Points counts each matcher over the recorded entries and turns it into a CutPoint with an
 * occurrence number. RuleFor makes that point a stateful rule that the tracer asks at each call
 * entry and exit. The rule counts matches again from zero, so it holds only for a run that makes
 * the same calls as the recorded one.
 */
#include "cut_points.h"

#include <algorithm>
#include <memory>

namespace cut {
namespace {

const std::string kBoot = "/tmp/bootmnt";
const std::string kBackup = "/volume1/zarnb@ckup";
const std::string kProgress = "/tmp/update.progress";
const char *const kImages[] = {"zImage", "rd.gz", "grub_cksum.zarn", "checksum.zarn"};

using Match = std::function<bool(const SysEvent &)>;

bool StartsWith(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool Under(const std::string &path, const std::string &dir) {
  return path == dir || StartsWith(path, dir + "/");
}

// With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole string comes back.
std::string Base(const std::string &path) { return path.substr(path.rfind('/') + 1); }

bool Touches(const SysEvent &ev, const std::string &dir) {
  return ev.kind != SysKind::kLock && (Under(ev.path, dir) || Under(ev.path2, dir));
}

// A write, truncation, creation, rename or removal of a file of the boot
// set, under its own name or a temporary one that carries it.
bool ChangesImage(const SysEvent &ev, const std::string &image) {
  // An fsync names the image through its descriptor yet changes nothing, so syncs do not count;
  // lock events carry no path.
  if (ev.kind == SysKind::kSync || ev.kind == SysKind::kLock) return false;
  for (const std::string *p : {&ev.path, &ev.path2}) {
    // The name is matched as a substring, so a temporary name that contains the image name, under
    // the boot mount, counts as that image.
    if (Under(*p, kBoot) && Base(*p).find(image) != std::string::npos) return true;
  }
  return false;
}

bool ChangesBootSet(const SysEvent &ev) {
  return std::any_of(std::begin(kImages), std::end(kImages),
                     [&](const char *image) { return ChangesImage(ev, image); });
}

long Count(const std::vector<SysEvent> &entries, const Match &match) {
  return std::count_if(entries.begin(), entries.end(), match);
}

class Points {
 public:
  explicit Points(const std::vector<SysEvent> &entries) : entries_(entries) {}

  void First(const std::string &name, const Match &match, bool after) {
    if (Count(entries_, match) > 0) out_.push_back({name, match, 1, after});
  }
  void Last(const std::string &name, const Match &match) {
    long n = Count(entries_, match);
    if (n > 0) out_.push_back({name, match, n, true});
  }
  // Half-way through the matching calls; a single call is cut before it.
  void Half(const std::string &name, const Match &match) {
    long n = Count(entries_, match);
    if (n == 1) out_.push_back({name, match, 1, false});
    // With five matching writes, occurrence 2 with after cuts at the return of the second, so two
    // of the five have been done.
    if (n > 1) out_.push_back({name, match, n / 2, true});
  }
  // The last matching call before the first call that matches `until`.
  void LastBefore(const std::string &name, const Match &match, const Match &until) {
    // If until never matches, end is the end of the entries and every match is counted, as Last
    // does.
    auto end = std::find_if(entries_.begin(), entries_.end(), until);
    long n = std::count_if(entries_.begin(), end, match);
    if (n > 0) out_.push_back({name, match, n, true});
  }
  std::vector<CutPoint> Take() { return std::move(out_); }

 private:
  // Held by reference, so the entries must outlive this object.
  const std::vector<SysEvent> &entries_;
  std::vector<CutPoint> out_;
};

}  // namespace

Match IsProgressWrite(const std::string &record) {
  return [record](const SysEvent &ev) {
    return ev.kind == SysKind::kData && ev.path == kProgress && StartsWith(ev.data, record);
  };
}

bool Persistent(const SysEvent &ev) {
  if (ev.kind == SysKind::kLock) return false;
  // sync() has no descriptor, so its path is empty; a sync of a descriptor counts only if the
  // descriptor lies under one of the folders below.
  if (ev.kind == SysKind::kSync && ev.path.empty()) return true;
  for (const char *dir : {"/volume1", "/tmp/bootmnt", "/tmpRoot"}) {
    if (Touches(ev, dir)) return true;
  }
  return false;
}

CutRule RuleFor(const CutPoint &point) {
  // Shared so that every copy of the returned function keeps one count and one armed pid; each
  // call of RuleFor starts again from zero.
  auto seen = std::make_shared<long>(0);
  auto armed = std::make_shared<pid_t>(0);
  return [point, seen, armed](const SysEvent &ev) {
    // Exits never advance the count. With after, the chosen entry only records its pid, and the
    // next exit of that pid (the return of that same call) cuts.
    if (ev.exit) return *armed != 0 && ev.pid == *armed;
    // The count rises only on a matching entry, because && stops at the first false test.
    if (!point.match(ev) || ++*seen != point.occurrence) return false;
    if (!point.after) return true;
    *armed = ev.pid;
    return false;
  };
}

std::vector<CutPoint> NamedPoints(const std::vector<SysEvent> &entries) {
  Points p(entries);
  auto backup = [](const SysEvent &ev) { return Persistent(ev) && Touches(ev, kBackup); };
  // The first +1 on the lock is the first value of the set the run made: a
  // cut right before it leaves the set made and never set free.
  p.First("lock made", [](const SysEvent &ev) { return ev.kind == SysKind::kLock && ev.semOp == 1; },
          false);
  p.First("lock taken", [](const SysEvent &ev) { return ev.kind == SysKind::kLock && ev.semOp == -1; },
          true);
  p.First("backup started", backup, false);
  p.Half("backup half written", [](const SysEvent &ev) {
    return ev.kind == SysKind::kData && StartsWith(ev.path, kBackup + "/");
  });
  // The last backup change made before the first change to any boot-set file.
  p.LastBefore("backup complete", backup, ChangesBootSet);
  // The update's own record that the backup is whole, where it keeps one.
  p.First("backup state written", [](const SysEvent &ev) {
    return ev.kind == SysKind::kRename && ev.path2 == kBackup + ".state";
  }, true);
  // Copied by value, so each lambda captures its own image name.
  for (const std::string image : kImages) {
    p.Half(image + " half written", [image](const SysEvent &ev) {
      return ev.kind == SysKind::kData && ChangesImage(ev, image);
    });
    p.Last(image + " just installed", [image](const SysEvent &ev) {
      std::string target = kBoot + "/" + image;
      return (ev.kind == SysKind::kRename && ev.path2 == target) ||
             (ev.kind == SysKind::kData && ev.path == target);
    });
  }
  p.First("version files", [](const SysEvent &ev) {
    return Persistent(ev) && (Base(ev.path) == "VERSION" || Base(ev.path2) == "VERSION");
  }, true);
  p.Half("migration copy half done",
         [](const SysEvent &ev) { return Persistent(ev) && Touches(ev, "/tmpRoot/.zarn"); });
  p.Half("staging half done", [](const SysEvent &ev) {
    return Persistent(ev) && (StartsWith(Base(ev.path), "ZarnUpgrade") ||
                              StartsWith(Base(ev.path2), "ZarnUpgrade") ||
                              ev.path == "/volume1/checksum.zarn");
  });
  p.First("flash done", IsProgressWrite("P:100:"), true);
  p.First("backup state cleared", [](const SysEvent &ev) {
    return ev.kind == SysKind::kUnlink && ev.path == kBackup + ".state";
  }, true);
  p.First("progress final", IsProgressWrite("R:0:"), true);
  return p.Take();
}

// Counted with the same test as CountChanges, so n runs from 1 to that count.
CutPoint NthChange(long n) { return {"change " + std::to_string(n), Persistent, n, false}; }

long CountChanges(const std::vector<SysEvent> &entries) { return Count(entries, Persistent); }

}  // namespace cut
