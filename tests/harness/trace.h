// Reading the simulator's trace: lines by prefix, its violations, and the
// optional clock stamps.
#pragma once

#include <string>
#include <vector>

namespace tolvo::test {

// Lines that start with `prefix`.
std::vector<std::string> lines_with_prefix(const std::vector<std::string>& lines,
                                           const std::string& prefix);
int count_lines(const std::vector<std::string>& lines, const std::string& prefix);
// The simulator's "violation ..." lines of a trace; empty when the caller kept
// every promise.
std::vector<std::string> trace_violations(const std::string& trace_path);
// The trace as the main thread wrote it: the delivery thread's "idle" lines
// may fall anywhere among the others, so they are left out.
std::vector<std::string> trace_without_idle(const std::string& trace_path);
// Drops a trailing " t=N" clock stamp from a trace line.
std::string strip_clock(const std::string& line);
// The lines with their clock stamps dropped.
std::vector<std::string> strip_clocks(const std::vector<std::string>& lines);
// The line's " t=N" stamp (TOLVO_SIM_TRACE_CLOCK), CLOCK_MONOTONIC in
// microseconds; -1 for a line without one.
long long clock_stamp_us(const std::string& line);

}  // namespace tolvo::test
