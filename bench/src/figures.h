// Collected samples and the table they make.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace bench {

// The value at fraction q (0.5, 0.9, 0.99) of the sorted samples; 0 when empty.
double Percentile(std::vector<double> samples, double q);

double Ms(std::chrono::nanoseconds d);

// One line of the table: up to three figures and what bounds them.
struct Row {
  std::string name;
  std::string unit;
  std::vector<double> values;  // p50, p90, p99 (or fewer)
  std::string boundBy;
};

// Rows of repeated runs, cell by cell: the median of the runs.
std::vector<Row> MedianOfRuns(const std::vector<std::vector<Row>>& runs);

void PrintTable(const std::vector<Row>& rows, const std::string& title);

}  // namespace bench
