// What each benchmark says of its interleaved pairs: the median of the pairs'
// figures and how far they spread, and whether this machine lets it judge.
#pragma once

#include <string>
#include <vector>

namespace tolvo::bench {

// The CPUs that this process may run on: its affinity, which taskset and a
// container's cpuset narrow, not the machine's count.
int usable_cpus();

struct Spread {
  double median = 0;
  double low = 0, high = 0;  // the quartiles
  double least = 0, most = 0;
  size_t count = 0;
};

// Of at least one figure.
Spread spread_of(std::vector<double> figures);

// "0.93 (median of 11 pairs; quartiles 0.90 to 0.95, all 0.85 to 0.99)".
std::string describe(const Spread& spread, const char* unit = "pairs");

}  // namespace tolvo::bench
