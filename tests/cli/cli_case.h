// One end-to-end case of tolvo-cli-test: its own directory (the working
// directory, the trace and the scenario live there) and the simulator's trace.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace tolvo::test {

class CliCase {
 public:
  // A libconfig scenario for the simulator; without one it plays its demo.
  void scenario(const std::string& text) {
    write_file(dir_.file("scenario.cfg"), text);
    has_scenario_ = true;
  }

  ProcessOptions options(const std::vector<std::string>& args) const {
    ProcessOptions options;
    options.argv = {TOLVO_CLI};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"TOLVO_SIM_TRACE", trace_path()}};
    if (has_scenario_) options.env["TOLVO_SIM_SCENARIO"] = dir_.file("scenario.cfg");
    options.cwd = dir_.path();
    return options;
  }

  ProcessResult run(const std::vector<std::string>& args,
                    const std::vector<SignalPlan>& signals = {}) const {
    return run_process(options(args), signals);
  }

  // A signal `delay` after the trace's first line starting with `line`.
  SignalPlan signal_after(int signo, const std::string& line, milliseconds delay) const {
    return {signo, delay, line, trace_path()};
  }

  // A stop while the device runs. It goes out a little after "start": a run
  // without events ends its delivery thread at once, and ThreadSanitizer, which
  // defers a handler to the thread's next intercepted call, loses a signal that
  // lands on a thread just as it ends.
  SignalPlan stop_once_running(int signo) const {
    return signal_after(signo, "start ", milliseconds(100));
  }

  std::string trace_path() const { return dir_.file("trace"); }

  std::vector<std::string> main_trace() const { return trace_without_idle(trace_path()); }

 private:
  TestDir dir_;
  bool has_scenario_ = false;
};

// Exit status 0 and nothing on standard error: how every tolvo-cli run ends.
inline void expect_clean_exit(const ProcessResult& result) {
  EXPECT_EQ(describe(result), "exited 0");
  EXPECT_EQ(result.err, "");
}

}  // namespace tolvo::test
