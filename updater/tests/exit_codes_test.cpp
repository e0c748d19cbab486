// The exit codes the caller acts on are written twice: in the header the
// code is built from and in the README's table that callers read. Neither
// may name a number the other lacks, and the header's free numbers are the
// ones no code takes.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "updater_exit_codes.h"

namespace {

std::string Slurp(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<int> HeaderCodes() {
  std::set<int> codes;
#define UPDT_EXIT_COLLECT(name, number) codes.insert(number);
  UPDT_EXIT_CODES(UPDT_EXIT_COLLECT)
#undef UPDT_EXIT_COLLECT
  return codes;
}

// Every number in the code column of the table under "| code |" ("6, 8",
// "-1 (status 255)": what is in brackets is not a code).
std::set<int> ReadmeCodes(const std::string& readme) {
  std::set<int> codes;
  std::istringstream lines(readme.substr(readme.find("\n| code |") + 1));
  std::string line;
  std::getline(lines, line);  // the head
  std::getline(lines, line);  // the rule under it
  static const std::regex kNumber("-?[0-9]+");
  while (std::getline(lines, line) && line.rfind("| ", 0) == 0) {
    std::string cell = line.substr(2, line.find(" |", 2) - 2);
    cell = std::regex_replace(cell, std::regex("\\([^)]*\\)"), "");
    for (std::sregex_iterator m(cell.begin(), cell.end(), kNumber), end; m != end; ++m) {
      codes.insert(std::stoi(m->str()));
    }
  }
  return codes;
}

std::string Listed(const std::set<int>& numbers) {
  std::string out;
  for (int n : numbers) out += (out.empty() ? "" : ", ") + std::to_string(n);
  return out;
}

std::set<int> Without(const std::set<int>& a, const std::set<int>& b) {
  std::set<int> out;
  for (int n : a) {
    if (!b.count(n)) out.insert(n);
  }
  return out;
}

TEST(ExitCodes, TheReadmeTableAndTheHeaderNameTheSameCodes) {
  std::set<int> header = HeaderCodes(), readme = ReadmeCodes(Slurp(UPDATER_README));
  ASSERT_FALSE(readme.empty()) << "no code table in " << UPDATER_README;
  EXPECT_EQ(Listed(Without(header, readme)), "") << "in the header, not in the README's table";
  EXPECT_EQ(Listed(Without(readme, header)), "") << "in the README's table, not in the header";
}

// "Free for a new code now: 4, 11, 14, 17, 18, 22 to 25, ...": with the codes'
// exit statuses, every status from 0 to 255 exactly once.
TEST(ExitCodes, TheFreeNumbersAreTheOnesNoCodeTakes) {
  std::string header = Slurp(UPDATER_EXIT_CODES_HEADER);
  std::smatch said;
  ASSERT_TRUE(std::regex_search(header, said, std::regex("Free for a new code now:([^(]*)\\(")));
  std::string list = std::regex_replace(said[1].str(), std::regex("\\s*\\*\\s*"), " ");
  std::set<int> taken, free;
  for (int code : HeaderCodes()) taken.insert(code & 0xff);
  static const std::regex kItem("([0-9]+)(?: to ([0-9]+))?");
  for (std::sregex_iterator m(list.begin(), list.end(), kItem), end; m != end; ++m) {
    int first = std::stoi((*m)[1]), last = (*m)[2].matched ? std::stoi((*m)[2]) : first;
    for (int n = first; n <= last; ++n) {
      EXPECT_TRUE(free.insert(n).second) << n << " said free twice";
      EXPECT_FALSE(taken.count(n)) << n << " said free, but a code takes it";
    }
  }
  for (int n = 0; n < 256; ++n) {
    EXPECT_TRUE(taken.count(n) || free.count(n)) << n << " neither taken nor said free";
  }
}

}  // namespace
