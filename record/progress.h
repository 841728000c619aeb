// The line that a recording keeps up to date on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "record/stream_output.h"

namespace tolvo::record {

// "12345 events, 1:05 elapsed, 189 events/s, 1.2 MB written"
std::string progress_line(uint64_t events, std::chrono::nanoseconds elapsed, uint64_t bytes);

// On standard error when it is a terminal, otherwise nothing. The line is
// rewritten in place; a terminal that does not take it is not waited for.
class Progress {
 public:
  // Looks at standard error once.
  Progress();

  // Shows the counts, once a quarter of a second at most.
  void update(std::chrono::steady_clock::time_point now, uint64_t events, uint64_t bytes);
  // Shows them a last time and ends the line, before the final lines.
  void end(std::chrono::steady_clock::time_point now, uint64_t events, uint64_t bytes);

  void set_start(std::chrono::steady_clock::time_point start) { start_ = start; }

 private:
  void show(std::chrono::steady_clock::time_point now, uint64_t events, uint64_t bytes);

  bool shown_on_terminal_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point next_;
  StreamOutput terminal_;
};

}  // namespace tolvo::record
