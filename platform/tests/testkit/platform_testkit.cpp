#include "platform_testkit.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "zarnjson.h"
#include "zarnplatform_files.h"

namespace platformtest {

namespace fs = std::filesystem;

void ResetPlatformDir() {
  fs::remove_all(ZARNPLATFORM_DIR);
  fs::create_directories(ZARNPLATFORM_DIR);
}

// Through a temporary file and a rename, so that a stand-in running in a
// daemon meanwhile reads the old fixture or the new one, never half of one.
void WriteFixture(const std::string &name, const std::string &text) {
  const std::string path = std::string(ZARNPLATFORM_DIR) + name;
  {
    std::ofstream out(path + ".tmp", std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write fixture " + name);
  }
  fs::rename(path + ".tmp", path);
}

void RemoveFixture(const std::string &name) { fs::remove(std::string(ZARNPLATFORM_DIR) + name); }

std::vector<Json::Value> ReadRecord(const std::string &name) {
  std::vector<Json::Value> entries;
  std::ifstream in(std::string(ZARNPLATFORM_DIR) + name);
  for (std::string line; std::getline(in, line);) {
    Json::Value entry;
    if (!ZARNJsonFromString(entry, line)) entry = line;
    entries.push_back(entry);
  }
  return entries;
}

Json::Value ParseJson(const std::string &text) {
  Json::Value value;
  if (!ZARNJsonFromString(value, text)) throw std::invalid_argument("not JSON: " + text);
  return value;
}

}  // namespace platformtest
