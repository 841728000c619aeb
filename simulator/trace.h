// The trace file: one line per library call, for tests to read from outside.
// The trace belongs to the process, not to one Core, because an InputHandler
// may outlive the Core it was used with and still traces its destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tolvo::sim {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

// Replaces the process's trace: `path` empty means no trace. On failure there
// is no trace, and the result names the file and what failed; "" on success.
std::string open_trace(const std::string& path, bool with_clock);

// Writes one line with a single write(2), so that lines of different threads
// never mix; with the clock it ends in " t=N", N the microseconds of `when`.
void trace(const std::string& line, Clock::time_point when = Clock::now());

// A device as start and stop name it.
struct DevicePair {
  uint32_t id = 0;
  uint32_t address = 0;
};

// "0xb8c000e 0x1a".
std::string pair_0x(DevicePair pair);

}  // namespace tolvo::sim
