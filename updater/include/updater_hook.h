/*
 * Version hooks: actions compiled into the updater that run before or after
 * an update, each only on installed systems up to a given build, every one
 * in a child process of its own.
 */
#ifndef UPDATER_HOOK_H
#define UPDATER_HOOK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A failing pre-hook of this type stops the run; any other type lets it go on. */
#define HOOK_TYPE_HARD 2

typedef int (*UPDT_HOOK_ACTION)(void);

typedef struct UPDT_HOOK {
  uint32_t version;        /* 0: every system; else the highest installed build it runs on */
  UPDT_HOOK_ACTION action; /* NULL ends a table */
  int type;
} UPDT_HOOK;

/* pre 1 walks the pre-hooks, any other value the post-hooks. */
int UPDTRunHooks(int pre);
/* 0 when skipped or succeeded, the action's result when it failed, -1 for NULL. */
int UPDTHookExecute(const UPDT_HOOK *entry, unsigned int build);
/* The child's exit code (0 to 255), -1 when no child could be started. */
int UPDTHookRunAction(UPDT_HOOK_ACTION action);

int UPDTHookNoopPre(void);
int UPDTHookNoopPost(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_HOOK_H */
