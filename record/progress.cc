/*
 * Formats a recording's counts as one line and keeps it current on standard error. update() passes
 * on only calls that are due, end() shows the last counts regardless, and both go through show(),
 * which skips its turn while older text still waits in terminal_. Elapsed time counts from
 * set_start(), so that comes before the first update().
 */
#include "record/progress.h"

#include <unistd.h>

#include <cstdio>

namespace tolvo::record {
namespace {

constexpr auto kUpdatePeriod = std::chrono::milliseconds(250);

// "0:05", "12:34", "1:02:03"
std::string clock_text(std::chrono::nanoseconds elapsed) {
  // Cut, not rounded: 2.5 seconds show as 0:02.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  char text[32];
  if (seconds >= 3600) {
    // 3723 seconds give 1 hour, 62 % 60 = 2 minutes and 3 seconds: 1:02:03.
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

}  // namespace

std::string progress_line(uint64_t events, std::chrono::nanoseconds elapsed, uint64_t bytes) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The average since the start; 0 when no time has passed, which avoids dividing by zero.
  const double rate = seconds > 0 ? static_cast<double>(events) / seconds : 0;
  char text[128];
  std::snprintf(text, sizeof text, "%llu events, %s elapsed, %.0f events/s, %.1f MB written",
                static_cast<unsigned long long>(events), clock_text(elapsed).c_str(), rate,
                static_cast<double>(bytes) / 1e6);
  return text;
}

Progress::Progress() {
  // An empty text from open() means success.
  shown_on_terminal_ = isatty(STDERR_FILENO) == 1 && terminal_.open(STDERR_FILENO).empty();
}

void Progress::update(std::chrono::steady_clock::time_point now, uint64_t events, uint64_t bytes) {
  // next_ starts at the clock's epoch, so the first call is shown at once.
  if (!shown_on_terminal_ || now < next_) return;
  // Counted from now, so a late call is not followed by a burst to catch up.
  next_ = now + kUpdatePeriod;
  show(now, events, bytes);
}

void Progress::end(std::chrono::steady_clock::time_point now, uint64_t events, uint64_t bytes) {
  if (!shown_on_terminal_) return;
  show(now, events, bytes);
  terminal_.append("\n");
  terminal_.flush();
}

void Progress::show(std::chrono::steady_clock::time_point now, uint64_t events, uint64_t bytes) {
  // A line that the terminal has not taken yet is not piled up behind.
  if (terminal_.waiting() > 0 && !terminal_.flush().empty()) return;
  // A flush can succeed and still leave part of the text waiting.
  if (terminal_.waiting() > 0) return;
  // At the line's start, the rest of the former one erased; appended piece by
  // piece, which GCC 12 at -O3 does not take for an overlapping copy.
  terminal_.append("\r");
  terminal_.append(progress_line(events, now - start_, bytes));
  terminal_.append("\x1b[K");
  terminal_.flush();
}

}  // namespace tolvo::record
