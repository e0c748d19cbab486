// How the updater starts the programs it waits for.
#ifndef UPDATER_FORK_H
#define UPDATER_FORK_H

#include "ylibc_proc.h"

namespace updater_fork {

// The copies and file tools: no output, a clean environment ("PATH" kept),
// a session of their own, normal priority, the lock files closed.
constexpr YLIBC_FORK_FLAGS kToolFlags = YLIBC_FORK_NULL_STDIO | YLIBC_FORK_CLOSE_LOCKS |
                                        YLIBC_FORK_CLEAR_ENV | YLIBC_FORK_NEW_SESSION |
                                        YLIBC_FORK_NORMAL_PRIORITY;
static_assert(kToolFlags == 0xAB);

// A program started as YLIBCExec starts one: the same, in the folder "/".
constexpr YLIBC_FORK_FLAGS kExecFlags = kToolFlags | YLIBC_FORK_CHDIR_ROOT;
static_assert(kExecFlags == 0xBB);

}  // namespace updater_fork

#endif  // UPDATER_FORK_H
