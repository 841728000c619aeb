// tolvo-cli with a reader that stops reading: the device is stopped and the
// library shut down all the same, and what could not be written is said in
// one line on standard error, when that can be written.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_case.h"

namespace tolvo::test {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

const char kVekta[] = R"(
devices = ( { id = 0x0B8C000E; address = 0x1A; name = "Vekta board"; } );
settings_updates = ( { after = 100; id = 0x0B8C000E; params = ( { name = "x.gain"; value = 3; } ); } );
)";

// The trace without the polling, the idle lines and the stop's counts.
Lines calls(const std::string& trace_path) {
  Lines kept;
  for (std::string line : strip_clocks(trace_without_idle(trace_path))) {
    if (line.rfind("update_devices", 0) == 0) continue;
    if (line.rfind("stop ", 0) == 0) line = line.substr(0, line.find(" delivered="));
    kept.push_back(line);
  }
  return kept;
}

struct StalledCase {
  const char* what;
  std::vector<std::string> args;
  bool stderr_stalled_too;
  Lines calls;
  std::string err;  // how standard error ends, when it is not stalled too
  // A file where the settings directory would be: the settings' error lines
  // on standard error, the last of them queued behind the stalled output.
  bool settings_blocked = false;
};

const Lines kRunCalls = {"init",
                         "set_input_handler library",
                         "start 0xb8c000e 0x1a",
                         "stop 0xb8c000e 0x1a",
                         "set_input_handler null",
                         "~InputHandler",
                         "shutdown",
                         "~Core"};
const Lines kAutoCalls = {"init",
                          "set_input_handler library",
                          "set_settings 0",
                          "start 0xb8c000e 0x1a",
                          "stop 0xb8c000e 0x1a",
                          "get_settings 1",
                          "~InputHandler",
                          "shutdown",
                          "~Core"};

const StalledCase kStalledCases[] = {
    // "* Device found!" and "* Device to run:b8c000e:".
    {"Run",
     {"--run", "1a"},
     false,
     kRunCalls,
     "* 2 lines (41 bytes) of output were not written: their reader did not keep up\n"},
    {"RunWithStandardErrorStalledToo", {"--run", "1a"}, true, kRunCalls, ""},
    // "* Connecting to Vekta board" and the save's "* name:x.gain value:3".
    {"Auto",
     {"--auto"},
     false,
     kAutoCalls,
     "* 2 lines (50 bytes) of output were not written: their reader did not keep up\n"},
    {"AutoWithStandardErrorStalledToo", {"--auto"}, true, kAutoCalls, ""},
    {"AutoWhoseSaveFails",
     {"--auto"},
     false,
     {"init", "set_input_handler library", "set_settings 0", "start 0xb8c000e 0x1a",
      "stop 0xb8c000e 0x1a", "get_settings 1", "~InputHandler", "shutdown", "~Core"},
     "* 1 line (28 bytes) of output were not written: their reader did not keep up\n",
     true},
};

class CliStalledOutput : public ::testing::TestWithParam<StalledCase> {};

TEST_P(CliStalledOutput, StopsInOrderAndSaysWhatWasDropped) {
  const StalledCase& c = GetParam();
  CliCase cli;
  if (c.settings_blocked) {
    write_file(cli.dir().file("tolvo"), "");
  } else {
    std::filesystem::create_directory(cli.dir().file("tolvo"));
  }
  cli.scenario(kVekta);
  ProcessOptions options = cli.options(c.args);
  options.stdout_stalled = true;
  options.stderr_stalled_too = c.stderr_stalled_too;
  Process process(options);
  // The settings update comes 100 ms after the start.
  ASSERT_TRUE(process.wait_for_line(cli.trace_path(), "start ", milliseconds(20000)));
  std::this_thread::sleep_for(milliseconds(300));
  const auto signalled = std::chrono::steady_clock::now();
  process.send_signal(SIGTERM);
  const ProcessResult result = process.wait(milliseconds(20000));
  // Only a bound against hanging: the stop's own pace is a second or two.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, milliseconds(10000));
  EXPECT_EQ(trace_violations(cli.trace_path()), Lines{});
  EXPECT_EQ(calls(cli.trace_path()), c.calls);
  if (c.settings_blocked) {
    EXPECT_EQ(describe(result), "exited 1");
    // The lock's and the load's lines, the save's, then what was dropped.
    const Lines err = split_lines(result.err);
    ASSERT_EQ(err.size(), 4u) << result.err;
    EXPECT_EQ(err[2].rfind("* Error saving settings file tolvo/settings.conf: ", 0), 0u) << err[2];
    EXPECT_EQ(err[3] + "\n", c.err);
    return;
  }
  EXPECT_EQ(describe(result), "exited 0");
  EXPECT_EQ(result.err, c.err);
  if (c.args[0] == "--auto") {
    EXPECT_NE(read_file(cli.dir().file("tolvo/settings.conf")).find("x.gain"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, CliStalledOutput, ::testing::ValuesIn(kStalledCases),
                         [](const auto& test) { return std::string(test.param.what); });

}  // namespace
}  // namespace tolvo::test
