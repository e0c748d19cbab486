// The boot step, from the fixture {"boot_step": 4}.
#include "fixture_file.h"
#include "zarnplatform_files.h"
#include "zarnsdk.h"

extern "C" ZARNPLATFORM_API int ZARNSystemGetBootStep(void) {
  Json::Value root;
  int step = -1;
  if (!zarnplatform::ReadFixture(ZARNPLATFORM_SDK_FIXTURE, root) ||
      !zarnplatform::IntMember(root, "boot_step", step)) {
    return -1;
  }
  return step;
}
