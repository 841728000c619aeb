// tolvo-cli's entry: the library's life cycle around every command, the exact
// dispatch on the first argument, and the usage text.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_case.h"

namespace tolvo::test {
namespace {

const std::vector<std::string> kBareLifeCycle = {"init", "shutdown", "~Core"};

const char kUsage[] =
    "Usage: tolvo-cli [OPTIONS]\n"
    "\n"
    "Options:\n"
    "--help \t Display this usage\n"
    "--list \t List available devices\n"
    "--run {address} \t Run the given device address\n"
    "--auto \t Start tolvo-cli in automathic mode\n";

class CliHelp : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(CliHelp, PrintsTheUsageBetweenInitAndShutdown) {
  CliCase cli;
  ProcessResult result = cli.run(GetParam());
  expect_clean_exit(result);
  EXPECT_EQ(result.out, kUsage);
  EXPECT_EQ(cli.main_trace(), kBareLifeCycle);
}

// Arguments after "--help" are ignored, whatever they name.
INSTANTIATE_TEST_SUITE_P(Arguments, CliHelp,
                         testing::Values(std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"--help", "--list"},
                                         std::vector<std::string>{"--help", "--run", "1a"}));

class CliNoCommand : public testing::TestWithParam<std::vector<std::string>> {};

// Nothing but an exact, whole first argument runs a command; the library is
// still brought up and shut down.
TEST_P(CliNoCommand, PrintsNothingAndOnlyBringsTheLibraryUpAndDown) {
  CliCase cli;
  ProcessResult result = cli.run(GetParam());
  expect_clean_exit(result);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(cli.main_trace(), kBareLifeCycle);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CliNoCommand,
    testing::Values(std::vector<std::string>{}, std::vector<std::string>{""},
                    std::vector<std::string>{"--hel"}, std::vector<std::string>{"--l"},
                    std::vector<std::string>{"--HELP"}, std::vector<std::string>{"--List"},
                    std::vector<std::string>{"--helpx"}, std::vector<std::string>{"--list "},
                    std::vector<std::string>{"--auto=1"}, std::vector<std::string>{"-list"},
                    std::vector<std::string>{"list"}, std::vector<std::string>{"--run"},
                    std::vector<std::string>{"--RUN", "1a"},
                    std::vector<std::string>{"1a", "--list"}));

// A stop signal changes nothing for a command that does not wait: the listing
// completes even when the signal lands inside update_devices.
TEST(CliStopDuringList, TheListingCompletes) {
  CliCase cli;
  cli.scenario(
      "update_devices_delay_ms = 1500;\n"
      "devices = ( { id = 0x0B8C000E; address = 0x1A; name = \"Vekta board\"; } );\n");
  for (int signo : {SIGINT, SIGTERM, SIGABRT}) {
    SCOPED_TRACE(signo);
    std::remove(cli.trace_path().c_str());
    ProcessResult result =
        cli.run({"--list"}, {cli.signal_after(signo, "init", milliseconds(500))});
    expect_clean_exit(result);
    EXPECT_EQ(result.out, "* Available devices:\n\tdev: Vekta board\taddress: 1a\tid: b8c000e\n");
    EXPECT_EQ(cli.main_trace(),
              (std::vector<std::string>{"init", "update_devices 1", "shutdown", "~Core"}));
  }
}

}  // namespace
}  // namespace tolvo::test
