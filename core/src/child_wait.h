// Waiting for a child process, and keeping the kernel from reaping it first.
#pragma once

#include <sys/types.h>

// waitpid without options, again while a signal interrupts it.
pid_t ChildWait(pid_t pid, int *status);

// With SIGCHLD ignored or SA_NOCLDWAIT set, the kernel reaps every child at
// its end and the exit status is lost. While a waitable window is open,
// SIGCHLD is set so that children stay waitable. Open one before a child of
// ours may end and close it once that child is waited for; the windows of
// several threads nest. The last one to close puts the caller's action back
// and reaps the caller's other children that ended meanwhile, as the
// kernel would have done, so none of them is left a zombie. Every forked
// child starts with the caller's own action and no window open, so the
// programs we start get the action their caller had.
void WaitableWindowOpen();
void WaitableWindowClose();
