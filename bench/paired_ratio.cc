// SPDX-License-Identifier: BSD-2-Clause
// Sets one command against another, round by round, from the rounds file of `bench_time -s`,
// and judges the ratio against a target with the noise in view.
//
//   bench_ratio FILE A B OPERATOR LIMIT
//
// Both commands ran once in every round, next to each other, so a burst of load falls on both:
// the ratio of their times in one round is far steadier than either time. The figure is the
// median of these per-round ratios; its 95% interval is a bootstrap (2000 resamples of the
// rounds, a fixed seed so that a run can be repeated). OPERATOR is <= or >=. The verdict is met
// when the whole interval satisfies the target, missed when none of it does, and undecided when
// it straddles the limit; then the rounds it would roughly take to decide follow, from the
// interval narrowing with the square root of the number of rounds. Output, tab-separated:
// ratio low high verdict rounds more_rounds (more_rounds: 0 once decided, -1 when the figure
// sits too close to the limit for any run to settle it).
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/samples.h"

namespace {

constexpr char usage[] = "Usage: bench_ratio FILE A B <=|>= LIMIT\n";
constexpr int resamples = 2000;

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return bench::quantile(values, 0.5);
}

// Reads the per-round ratio of column `a` to column `b`; false, with a message, on failure.
bool read_ratios(const char *path, const std::string &a, const std::string &b,
                 std::vector<double> &ratios) {
  FILE *in = fopen(path, "r");
  if (in == nullptr) {
    fprintf(stderr, "bench_ratio: %s: %s\n", path, strerror(errno));
    return false;
  }
  long column_a = -1, column_b = -1;
  char *line = nullptr;
  size_t capacity = 0;
  bool header = true;
  while (getline(&line, &capacity, in) > 0) {
    std::istringstream fields(line);
    std::string field;
    std::vector<std::string> row;
    while (fields >> field) row.push_back(field);
    if (header) {
      for (size_t k = 0; k < row.size(); ++k) {
        if (row[k] == a) column_a = static_cast<long>(k);
        if (row[k] == b) column_b = static_cast<long>(k);
      }
      header = false;
      continue;
    }
    if (column_a < 0 || column_b < 0 ||
        row.size() <= static_cast<size_t>(std::max(column_a, column_b)))
      break;
    const double denominator = atof(row[static_cast<size_t>(column_b)].c_str());
    if (denominator > 0)
      ratios.push_back(atof(row[static_cast<size_t>(column_a)].c_str()) / denominator);
  }
  free(line);
  fclose(in);
  if (column_a < 0 || column_b < 0) {
    fprintf(stderr, "bench_ratio: %s: no column %s\n", path, column_a < 0 ? a.c_str() : b.c_str());
    return false;
  }
  if (ratios.empty()) {
    fprintf(stderr, "bench_ratio: %s: no rounds\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6 || (strcmp(argv[4], "<=") != 0 && strcmp(argv[4], ">=") != 0)) {
    fputs(usage, stderr);
    return 2;
  }
  char *end = nullptr;
  const double limit = strtod(argv[5], &end);
  if (end == argv[5] || *end != '\0' || !(limit > 0)) {
    fputs(usage, stderr);
    return 2;
  }
  std::vector<double> ratios;
  if (!read_ratios(argv[1], argv[2], argv[3], ratios)) return 1;

  const double figure = median_of(ratios);
  std::mt19937_64 generator(20261213);
  std::uniform_int_distribution<size_t> pick(0, ratios.size() - 1);
  std::vector<double> medians, resample(ratios.size());
  medians.reserve(resamples);
  for (int r = 0; r < resamples; ++r) {
    for (double &value : resample) value = ratios[pick(generator)];
    medians.push_back(median_of(resample));
  }
  std::sort(medians.begin(), medians.end());
  const double low = bench::quantile(medians, 0.025), high = bench::quantile(medians, 0.975);

  // With "<=", a good figure is a low one; turn ">=" round so that one test serves both.
  const bool at_most = argv[4][0] == '<';
  const double best = at_most ? high : -low, worst = at_most ? low : -high;
  const double bound = at_most ? limit : -limit;
  const char *verdict = best <= bound ? "met" : worst > bound ? "missed" : "undecided";
  long more = 0;
  if (strcmp(verdict, "undecided") == 0) {
    // The half of the interval that reaches across the limit must shrink to the figure's
    // distance from it.
    const double reach = figure <= limit ? high - figure : figure - low;
    const double distance = fabs(figure - limit);
    const double n = static_cast<double>(ratios.size());
    // A figure closer to the limit than a hundredth of the reach would take ten thousand times
    // the rounds: no run settles that, so it is reported as sitting on the limit.
    more = distance * 100 > reach
               ? static_cast<long>(ceil(n * (reach / distance) * (reach / distance) - n))
               : -1;
    if (more == 0) more = 1;
  }
  printf("%.4f\t%.4f\t%.4f\t%s\t%zu\t%ld\n", figure, low, high, verdict, ratios.size(), more);
  return 0;
}
