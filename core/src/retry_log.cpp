// The log of a retry episode (ylibc_retry_log.h). The state is the
// process's own: no program of this system runs two threads.

#include "retry_log.h"

#include <time.h>

#include <cerrno>
#include <cstring>

namespace {

// Lines are told apart by their format, not by their text: the text of a
// line may carry what a local user chose (the mode of an object of theirs
// that was removed), and a user who changes it with every try must not make
// each try's lines news. Kinds of line one shown try may log, and kinds
// whose held-back lines are told apart in the count; a try that makes more
// is held back beyond that, whatever it logs.
constexpr size_t kShownMax = 16;
constexpr size_t kKindsMax = 16;

struct Episode {
  bool open;
  bool tried;         // a try has begun
  bool shown;         // the try under way is shown
  long shownMs;       // when the last shown try began, on the monotonic clock
  size_t shownCount;  // kinds of line the try under way has logged, by format
  const char *shownFormats[kShownMax];
  unsigned held;  // lines held back since the last shown try
  size_t kindCount;
  const char *kinds[kKindsMax];  // the formats of those lines
  // The count of what the shown try under way follows, told before the
  // try's first line: a try that succeeds tells nothing.
  unsigned toldHeld;
  size_t toldKinds;
  long toldSec;
};
Episode g_episode;

long NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Adds format to the kinds in list unless it is there or the list is full;
// true when added.
bool AddKind(const char **list, size_t *count, size_t max, const char *format) {
  for (size_t i = 0; i < *count; ++i) {
    if (list[i] == format || strcmp(list[i], format) == 0) return false;
  }
  if (*count == max) return false;
  list[(*count)++] = format;
  return true;
}

// Counts a line held back, and its kind among those not yet counted.
void Hold(const char *format) {
  ++g_episode.held;
  AddKind(g_episode.kinds, &g_episode.kindCount, kKindsMax, format);
}

// True when the try under way has not logged this kind of line yet, and has
// room to log it; the kind then counts as logged.
bool FirstInThisTry(const char *format) {
  return AddKind(g_episode.shownFormats, &g_episode.shownCount, kShownMax, format);
}

void TellHeld() {
  if (g_episode.toldHeld == 0) return;
  YLIBC_LOG(LOG_NOTICE, "held back %u lines of %zu kinds over %ld s of tries", g_episode.toldHeld,
            g_episode.toldKinds, g_episode.toldSec);
  g_episode.toldHeld = 0;
}

}  // namespace

bool RetryLogLets(const char *format) {
  if (!g_episode.open) return true;
  int error = errno;
  bool lets = g_episode.shown && FirstInThisTry(format);
  if (lets) TellHeld();
  if (!lets) Hold(format);
  errno = error;
  return lets;
}

extern "C" {

ZARNCORE_API void YLIBCRetryLogBegin(void) {
  g_episode = Episode{};
  g_episode.open = true;
}

ZARNCORE_API void YLIBCRetryLogTry(void) {
  if (!g_episode.open) return;
  int error = errno;
  long now = NowMs();
  g_episode.shown = !g_episode.tried || now - g_episode.shownMs >= YLIBC_RETRY_LOG_SHOW_EVERY_MS;
  g_episode.tried = true;
  if (g_episode.shown) {
    g_episode.toldHeld = g_episode.held;
    g_episode.toldKinds = g_episode.kindCount;
    g_episode.toldSec = (now - g_episode.shownMs) / 1000;
    g_episode.shownMs = now;
    g_episode.shownCount = 0;
    g_episode.held = 0;
    g_episode.kindCount = 0;
  }
  errno = error;
}

ZARNCORE_API int YLIBCRetryLogFailed(void) {
  if (!g_episode.open) return 1;
  if (g_episode.shown) TellHeld();
  return g_episode.shown ? 1 : 0;
}

ZARNCORE_API void YLIBCRetryLogEnd(void) { g_episode = Episode{}; }

}  // extern "C"
