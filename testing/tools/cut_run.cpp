// cut_run: runs a program with all its children under the cut harness and
// lists every change it makes to a disk that outlives a power cut, or kills
// the whole tree at one of them. For looking at a row of the power-cut table
// by hand, inside the sandbox:
//
//   cut_run [-n N [-a]] -- program [args...]
//
// Without -n the program runs to its end. With -n the tree dies right before
// the N-th change, or right after it with -a. The program's own output goes
// to "/tmp/cut_run.out". Exit status: the program's, or 128 + signal.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cut_points.h"
#include "cut_tracer.h"

namespace {

void Print(long n, const cut::SysEvent &ev, const char *what) {
  printf("%s%ld %d %s %s%s%s\n", what, n, ev.pid, ev.name, ev.path.c_str(),
         ev.path2.empty() ? "" : " -> ", ev.path2.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  long cutAt = 0;
  bool after = false;
  int opt;
  while ((opt = getopt(argc, argv, "n:a")) != -1) {
    if (opt == 'n') cutAt = strtol(optarg, nullptr, 10);
    if (opt == 'a') after = true;
    if (opt == '?') return 2;
  }
  if (optind >= argc) {
    fprintf(stderr, "usage: cut_run [-n N [-a]] -- program [args...]\n");
    return 2;
  }
  std::vector<std::string> args(argv + optind, argv + argc);
  long seen = 0;
  cut::CutRule cut = cutAt > 0 ? cut::RuleFor({"change", cut::Persistent, cutAt, after})
                               : cut::CutRule([](const cut::SysEvent &) { return false; });
  cut::TraceResult r = cut::TraceRun(args, "/tmp/cut_run.out", [&](const cut::SysEvent &ev) {
    if (!ev.exit && cut::Persistent(ev)) Print(++seen, ev, "");
    return cut(ev);
  });
  if (r.cut) Print(cutAt, r.at, r.at.exit ? "cut after " : "cut before ");
  printf("status %d\n", r.status);
  return r.status;
}
