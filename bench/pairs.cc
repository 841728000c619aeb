#include "bench/pairs.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>

namespace tolvo::bench {

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

Spread spread_of(std::vector<double> figures) {
  std::sort(figures.begin(), figures.end());
  const size_t n = figures.size();
  return Spread{figures[n / 2],  figures[n / 4], figures[(3 * n) / 4],
                figures.front(), figures.back(), n};
}

std::string describe(const Spread& spread, const char* unit) {
  char text[160];
  std::snprintf(text, sizeof text,
                "%.3f (median of %zu %s; quartiles %.3f to %.3f, all %.3f to %.3f)", spread.median,
                spread.count, unit, spread.low, spread.high, spread.least, spread.most);
  return text;
}

}  // namespace tolvo::bench
