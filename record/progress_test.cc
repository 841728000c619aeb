/*
 * Checks the text of progress_line with no time passed, below and above an hour, and with numbers
 * that get rounded.
 */
#include "record/progress.h"

#include <gtest/gtest.h>

namespace tolvo::record {
namespace {

using namespace std::chrono_literals;

TEST(Progress, TheLineSaysEventsElapsedTimeRateAndBytes) {
  struct Case {
    uint64_t events;
    std::chrono::nanoseconds elapsed;
    uint64_t bytes;
    const char* line;
  } cases[] = {
      {0, 0s, 0, "0 events, 0:00 elapsed, 0 events/s, 0.0 MB written"},
      {250, 2500ms, 123456, "250 events, 0:02 elapsed, 100 events/s, 0.1 MB written"},
      {1200000, 65s, 98765432, "1200000 events, 1:05 elapsed, 18462 events/s, 98.8 MB written"},
      {7, 3723s, 999, "7 events, 1:02:03 elapsed, 0 events/s, 0.0 MB written"},
  };
  // 1200000 events over 65 seconds are 18461.5 a second, shown as 18462; 7 over 3723 round to 0.
  for (const Case& c : cases) EXPECT_EQ(progress_line(c.events, c.elapsed, c.bytes), c.line);
}

}  // namespace
}  // namespace tolvo::record
