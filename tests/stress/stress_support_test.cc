/*
 * Runs hand-written traces through device_run_problems and compares the messages it returns,
 * wording and order included, with the list each case expects.
 */
#include "tests/stress/stress_support.h"

#include <gtest/gtest.h>

namespace tolvo::test {
namespace {

struct TraceCase {
  const char* what;
  std::vector<std::string> trace;
  // The line number in a message counts trace entries from 1, and the message quotes just the
  // pair, without fields such as t= or delivered=.
  std::vector<std::string> problems;
};

// The stress tests pass only if this check can fail: each broken pairing is caught.
TEST(StressDeviceRunProblems, FindsEveryBrokenPairing) {
  const TraceCase cases[] = {
      {"paired runs, clock stamps, idle lines from the delivery thread",
       {"init t=1", "start 0xb8c000e 0x1a t=2", "idle 0xb8c000e 0x1a delivered=3 elapsed_us=9",
        "stop 0xb8c000e 0x1a delivered=3 dropped=0 t=3", "start 0xb8c0001 0x1a",
        "stop 0xb8c0001 0x1a delivered=0 dropped=0", "shutdown"},
       {}},
      {"two starts in a row",
       {"start 0xb8c000e 0x1a", "start 0xb8c0001 0x2b",
        "stop 0xb8c0001 0x2b delivered=0 dropped=0"},
       {"line 2: start 0xb8c0001 0x2b while 0xb8c000e 0x1a runs"}},
      {"stop of another id at the same address",
       {"start 0xb8c000e 0x1a", "stop 0xb8c0001 0x1a delivered=0 dropped=0"},
       {"line 2: stop 0xb8c0001 0x1a while 0xb8c000e 0x1a runs"}},
      {"stop with nothing running",
       {"stop 0xb8c000e 0x1a delivered=0 dropped=0"},
       {"line 1: stop 0xb8c000e 0x1a while nothing runs"}},
      {"never stopped",
       {"start 0xb8c000e 0x1a t=5", "shutdown"},
       {"end: 0xb8c000e 0x1a still runs"}},
  };
  for (const TraceCase& c : cases) {
    // Names the case in a failure, since the cases share one EXPECT_EQ and the loop continues past
    // a mismatch.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(device_run_problems(c.trace), c.problems);
  }
}

}  // namespace
}  // namespace tolvo::test
