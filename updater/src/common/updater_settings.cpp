// The updater's run settings and flow state, with the defaults a run starts
// from: every text not named here empty, every flag 0. The command line
// changes the settings; the flow changes only the package directory among
// them. Both are set up at compile time, so they hold their defaults before
// any code of the process runs.

#include "updater_settings.h"

#include <cstddef>

namespace {

template <size_t N>
constexpr void SetText(char (&field)[N], const char *text) {
  size_t i = 0;
  for (; i + 1 < N && text[i] != '\0'; ++i) field[i] = text[i];
  field[i] = '\0';
}

constexpr UPDT_SETTINGS DefaultSettings() {
  UPDT_SETTINGS s{};
  SetText(s.szVolume, "/volume1");
  SetText(s.szLanguage, "enu");
  return s;
}

constexpr UPDT_RUN_STATE InitialState() {
  UPDT_RUN_STATE state{};
  state.fdSavedDir = -1;
  state.fdPackageDir = -1;
  state.isBootUntouched = 1;  // nothing is written before the flash phase
  state.stage = 'A';
  return state;
}

}  // namespace

extern "C" {
constinit UPDT_SETTINGS gUpdtSettings = DefaultSettings();
constinit UPDT_RUN_STATE gUpdtState = InitialState();
}
