// One end-to-end case of tolvo-cli-test: the harness's run through the
// simulated library, in a directory of its own.
#pragma once

#include <gtest/gtest.h>

#include "tests/harness/process.h"

namespace tolvo::test {

class CliCase : public ProgramCase {
 public:
  CliCase() : ProgramCase(TOLVO_CLI) {}

  // A stop while the device runs. It goes out a little after "start": a run
  // without events ends its delivery thread at once, and ThreadSanitizer, which
  // defers a handler to the thread's next intercepted call, loses a signal that
  // lands on a thread just as it ends.
  SignalPlan stop_once_running(int signo) const {
    return signal_after(signo, "start ", milliseconds(100));
  }
};

// Exit status 0 and nothing on standard error: how every tolvo-cli run ends.
inline void expect_clean_exit(const ProcessResult& result) {
  EXPECT_EQ(describe(result), "exited 0");
  EXPECT_EQ(result.err, "");
}

}  // namespace tolvo::test
