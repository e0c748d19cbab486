// The boot step, from the fixture {"boot_step": 4}.
#include "fixture_file.h"
#include "zarnplatform_files.h"
#include "zarnsdk.h"

extern "C" ZARNPLATFORM_API int ZARNSystemGetBootStep(void) {
  return zarnplatform::FixtureInt(ZARNPLATFORM_SDK_FIXTURE, "boot_step", -1);
}
