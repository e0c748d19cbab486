// The feasibility check answers what the fixture {"result": 0} says (0 lets
// the action go ahead) and records every question with its texts. Without a
// readable answer it refuses: a stand-in that cannot tell says no.
#include <cstdarg>
#include <cstring>

#include "fixture_file.h"
#include "zarnfeasibilitycheck.h"
#include "zarnplatform_files.h"

namespace {

struct Texts {
  const char *items[ZARN_FEASIBILITY_MAX_TEXTS];
  int count;
};

// The texts up to the closing NULL, at most ZARN_FEASIBILITY_MAX_TEXTS of
// them: a caller that forgot the NULL must not send us walking through its
// stack for ever.
void CollectTexts(va_list args, Texts &texts) {
  texts.count = 0;
  while (texts.count < ZARN_FEASIBILITY_MAX_TEXTS) {
    const char *szText = va_arg(args, const char *);
    if (szText == nullptr) break;
    texts.items[texts.count++] = szText;
  }
}

// Each text is cut at ZARN_FEASIBILITY_MAX_TEXT_LEN bytes.
Json::Value TextsAsJson(const Texts &texts) {
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < texts.count; ++i) {
    list.append(std::string(texts.items[i], strnlen(texts.items[i], ZARN_FEASIBILITY_MAX_TEXT_LEN)));
  }
  return list;
}

}  // namespace

extern "C" ZARNPLATFORM_API int ZARNFeasibilityCheck(int category, int action, int option, ...) {
  Texts texts;
  va_list args;
  va_start(args, option);
  CollectTexts(args, texts);
  va_end(args);
  return zarnplatform::Guarded([&] {
    Json::Value entry;
    entry["function"] = "ZARNFeasibilityCheck";
    entry["args"].append(category);
    entry["args"].append(action);
    entry["args"].append(option);
    entry["texts"] = TextsAsJson(texts);
    int result = zarnplatform::FixtureInt(ZARNPLATFORM_FEASIBILITY_FIXTURE, "result", -1);
    entry["result"] = result;
    zarnplatform::AppendRecord(ZARNPLATFORM_FEASIBILITY_RECORD, entry);
    return result;
  });
}
