// SPDX-License-Identifier: BSD-2-Clause
// Timing samples and their summary, shared by the benchmark programs.
#ifndef TOLV_BENCH_SAMPLES_H
#define TOLV_BENCH_SAMPLES_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

inline double now_us() {
  timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  return static_cast<double>(at.tv_sec) * 1e6 + static_cast<double>(at.tv_nsec) / 1e3;
}

// The median and the quartiles, by linear interpolation between the ordered samples: the
// median resists the odd run that another job's burst slowed down, the quartiles show the spread.
struct Summary {
  double median = 0, q1 = 0, q3 = 0;
  size_t runs = 0;
};

inline double quantile(const std::vector<double> &sorted, double q) {
  if (sorted.empty()) return 0;
  const double at = q * static_cast<double>(sorted.size() - 1);
  const size_t low = static_cast<size_t>(at);
  const size_t high = std::min(low + 1, sorted.size() - 1);
  return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
}

inline Summary summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {quantile(samples, 0.5), quantile(samples, 0.25), quantile(samples, 0.75),
          samples.size()};
}

// A count from the command line, at least `least`; exits with a usage message otherwise.
inline int count_argument(const char *text, int least, const char *usage) {
  char *end = nullptr;
  const long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < least || value > 1000000) {
    fputs(usage, stderr);
    exit(2);
  }
  return static_cast<int>(value);
}

// Writes the rounds file that bench_ratio reads: a header of the column names, then one line per
// round with each column's time in microseconds, tab-separated. columns[k] holds column k's
// samples, one per round. False, with a message under the program's name, when it cannot.
inline bool write_rounds(const char *program, const char *path,
                         const std::vector<std::string> &names,
                         const std::vector<const std::vector<double> *> &columns) {
  FILE *out = fopen(path, "w");
  if (out == nullptr) {
    fprintf(stderr, "%s: %s: %s\n", program, path, strerror(errno));
    return false;
  }
  const size_t count = names.size();
  for (size_t k = 0; k < count; ++k) {
    fprintf(out, "%s%c", names[k].c_str(), k + 1 < count ? '\t' : '\n');
  }
  const size_t rounds = columns.empty() ? 0 : columns[0]->size();
  for (size_t round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < count; ++k) {
      fprintf(out, "%.1f%c", (*columns[k])[round], k + 1 < count ? '\t' : '\n');
    }
  }
  if (fclose(out) != 0) {
    fprintf(stderr, "%s: %s: %s\n", program, path, strerror(errno));
    return false;
  }
  return true;
}

}  // namespace bench

#endif
