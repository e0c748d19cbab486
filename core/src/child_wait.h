// Waiting for a child process, and keeping the kernel from reaping it first.
#pragma once

#include <sys/types.h>

// waitpid without options, again while a signal interrupts it.
pid_t ChildWait(pid_t pid, int *status);

// What SigchldMakeWaitable changed in the SIGCHLD action.
struct SigchldChange {
  bool wasIgnored = false;  // the handler was SIG_IGN and is now SIG_DFL
  bool hadNoCldWait = false;  // SA_NOCLDWAIT was set and is now cleared
};

// With SIGCHLD ignored or SA_NOCLDWAIT set, the kernel reaps every child at
// its end and the exit status is lost; this sets the action so that children
// stay waitable and says what it changed.
SigchldChange SigchldMakeWaitable();

// Puts back what SigchldMakeWaitable changed, keeping the rest of the action
// as it is now. Async-signal-safe: a forked child may call it before exec.
void SigchldRestore(const SigchldChange &change);
