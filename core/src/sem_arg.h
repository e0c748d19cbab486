// The fourth argument of semctl, which the caller declares. Internal to the
// core library.
#pragma once

#include <sys/sem.h>

union SemArg {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};
