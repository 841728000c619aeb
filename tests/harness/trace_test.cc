/*
 * Checks the trace helpers on small traces written to a fresh directory, then the clock stamp rule
 * on a table of single lines. Each row goes through both strip_clock and clock_stamp_us, which
 * must agree: a line left whole has the stamp -1.
 */
#include "tests/harness/trace.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/files.h"

namespace tolvo::test {
namespace {

TEST(HarnessTrace, HelpersFindViolationsCountPrefixesAndStripTheClock) {
  TestDir dir;
  write_file(dir.file("trace"), "init t=5\nstart 0x1 0x2\nviolation start while 0x1 0x2 runs\n");
  EXPECT_EQ(trace_violations(dir.file("trace")),
            std::vector<std::string>{"violation start while 0x1 0x2 runs"});
  std::vector<std::string> lines = read_lines(dir.file("trace"));
  // The violation line holds "start " as well, but not at its beginning, so it does not count.
  EXPECT_EQ(count_lines(lines, "start "), 1);
  EXPECT_EQ(count_lines(lines, "stop "), 0);
  EXPECT_EQ(strip_clock("init t=5"), "init");
  EXPECT_EQ(strip_clock("stop 0x1 0x2 delivered=3 dropped=0"),
            "stop 0x1 0x2 delivered=3 dropped=0");
  EXPECT_EQ(clock_stamp_us("init t=5"), 5);
  EXPECT_EQ(clock_stamp_us("stop 0x1 0x2 delivered=3 dropped=0"), -1);

  // The delivery thread's idle line goes, with or without its stamp.
  write_file(dir.file("trace"),
             "start 0x1 0x2 t=7\nidle 0x1 0x2 delivered=0 elapsed_us=0 t=8\nstop 0x1 0x2 "
             "delivered=0 dropped=0 t=9\nidle 0x3 0x4 delivered=0 elapsed_us=0\n");
  // Of the four lines the two idle ones go first, then the stamps 7 and 9 of the others.
  EXPECT_EQ(strip_clocks(trace_without_idle(dir.file("trace"))),
            (std::vector<std::string>{"start 0x1 0x2", "stop 0x1 0x2 delivered=0 dropped=0"}));
}

// Only a trailing " t=" followed by digits alone is a stamp.
TEST(HarnessTrace, ClockStampIsOnlyATrailingRunOfDigits) {
  struct Case {
    std::string line;
    std::string stripped;
    long long stamp_us;
  };
  // The long stamp does not fit in 32 bits. "t=5" stays whole because the match needs the space
  // before it, and "-5" because a minus sign is no digit.
  const Case cases[] = {
      {"init t=5", "init", 5},
      {"start 0x1 0x2 t=1234567890123", "start 0x1 0x2", 1234567890123},
      {"a t=3 t=4", "a t=3", 4},
      {"init", "init", -1},
      {"init t=", "init t=", -1},
      {"init t=12a", "init t=12a", -1},
      {"init t=1 more", "init t=1 more", -1},
      {"t=5", "t=5", -1},
      {"init  t=-5", "init  t=-5", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_clock(c.line), c.stripped) << c.line;
    EXPECT_EQ(clock_stamp_us(c.line), c.stamp_us) << c.line;
  }
}

}  // namespace
}  // namespace tolvo::test
