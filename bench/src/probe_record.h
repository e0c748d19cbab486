/* What the fork probe, loaded into tessard, tells the benchmark: one
 * datagram per event on a socket that the benchmark binds. Times are
 * CLOCK_MONOTONIC nanoseconds, comparable across the processes. */
#ifndef ZEM_BENCH_PROBE_RECORD_H
#define ZEM_BENCH_PROBE_RECORD_H

#include <stdint.h>

#define PROBE_SOCKET "/tmp/forkprobe.sock"

enum ProbeKind {
  PROBE_DAEMON_FORK = 1, /* t[0] call, t[1] return: what one command holds the loop */
  PROBE_COMMAND = 2,     /* t[0] fork called in the daemon, t[1] running in the
                          * command process, t[2] and t[3] around its mlockall,
                          * t[4] the handler entered; then the process stops
                          * itself until the benchmark continues it */
  PROBE_EXIT = 3         /* t[0] the command process calls _exit */
};

struct ProbeRecord {
  int32_t pid;
  int32_t kind;
  int64_t t[5];
};

#endif
