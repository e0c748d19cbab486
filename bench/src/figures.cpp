/*
 * Reduces samples to nearest-rank percentiles and prints rows as a pipe table. MedianOfRuns folds
 * repeated runs into one set of rows before PrintTable shows them.
 */
#include "figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

double Percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Nearest rank, 1-based: with 10 samples, q 0.9 gives rank 9 and q 0.99 gives ceil(9.9) = 10,
  // the largest. q 0 is clamped up to 1, the smallest.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

double Ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

std::vector<Row> MedianOfRuns(const std::vector<std::vector<Row>>& runs) {
  // Names, units and notes come from the first run; every run must have the same rows in the same
  // order, with the same number of values.
  std::vector<Row> rows = runs.front();
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t v = 0; v < rows[r].values.size(); ++v) {
      std::vector<double> cell;
      for (const auto& run : runs) cell.push_back(run[r].values[v]);
      rows[r].values[v] = Percentile(cell, 0.5);
    }
  }
  return rows;
}

void PrintTable(const std::vector<Row>& rows, const std::string& title) {
  printf("\n%s\n", title.c_str());
  printf("| %-44s | %-6s | %9s | %9s | %9s | %s |\n", "figure", "unit", "median", "p90", "p99",
         "bound by");
  printf("|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(8, '-').c_str(),
         std::string(11, '-').c_str(), std::string(11, '-').c_str(), std::string(11, '-').c_str(),
         "---");
  for (const Row& row : rows) {
    printf("| %-44s | %-6s |", row.name.c_str(), row.unit.c_str());
    for (size_t v = 0; v < 3; ++v) {
      if (v < row.values.size()) {
        printf(" %9.3f |", row.values[v]);
      } else {
        // Blank cells keep rows with fewer than three values aligned.
        printf(" %9s |", "");
      }
    }
    printf(" %s |\n", row.boundBy.c_str());
  }
  fflush(stdout);
}

}  // namespace bench
