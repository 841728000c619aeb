// "--list" and "--run {address}" through the simulated library.
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_case.h"

namespace tolvo::test {
namespace {

using Lines = std::vector<std::string>;

// The library's life cycle around a run of the device `id` at `address` (both
// as the trace writes them) that delivered no events.
Lines run_trace(const std::string& id, const std::string& address, int devices) {
  return {"init",
          "update_devices " + std::to_string(devices),
          "set_input_handler library",
          "start " + id + " " + address,
          "stop " + id + " " + address + " delivered=0 dropped=0",
          "set_input_handler null",
          "~InputHandler",
          "shutdown",
          "~Core"};
}

TEST(CliList, DemoScenarioListsBothSimulatedDevices) {
  CliCase cli;
  ProcessResult result = cli.run({"--list"});
  expect_clean_exit(result);
  EXPECT_EQ(result.out,
            "* Available devices:\n"
            "\tdev: Vekta board (simulated)\taddress: 1a\tid: b8c000e\n"
            "\tdev: Touch panel (simulated)\taddress: 2b\tid: b8c0001\n");
  EXPECT_EQ(cli.main_trace(), (Lines{"init", "update_devices 2", "shutdown", "~Core"}));
}

// Every listed entry in the library's order, whatever its status; names go out
// unchanged, numbers in bare lowercase hex. Extra arguments are ignored.
TEST(CliList, PrintsEveryEntryInOrderWithHexNumbers) {
  CliCase cli;
  cli.scenario(
      "devices = (\n"
      "  { id = 0xFFFFFFFF; address = 0; name = \"Zero  address\"; },\n"
      "  { id = 0x0B8C000E; address = 0x1A; name = \"gone\";\n"
      "    presence = ( { at = 0; status = 0; } ); },\n"
      "  { id = 1; address = 0xABCDEF01; name = \"\"; },\n"
      "  { id = 2; address = 3; name = \"never here\"; presence = ( { at = 0; absent = true; } ); "
      "}\n"
      ");\n");
  ProcessResult result = cli.run({"--list", "--run", "1a"});
  expect_clean_exit(result);
  EXPECT_EQ(result.out,
            "* Available devices:\n"
            "\tdev: Zero  address\taddress: 0\tid: ffffffff\n"
            "\tdev: gone\taddress: 1a\tid: b8c000e\n"
            "\tdev: \taddress: abcdef01\tid: 1\n");
  EXPECT_EQ(cli.main_trace(), (Lines{"init", "update_devices 3", "shutdown", "~Core"}));
}

TEST(CliList, NoDevicesPrintsOnlyTheHeading) {
  CliCase cli;
  cli.scenario("");
  ProcessResult result = cli.run({"--list"});
  expect_clean_exit(result);
  EXPECT_EQ(result.out, "* Available devices:\n");
  EXPECT_EQ(cli.main_trace(), (Lines{"init", "update_devices 0", "shutdown", "~Core"}));
}

struct AddressCase {
  std::vector<std::string> args;
  std::string id;       // of the device that runs, as the output shows it
  std::string address;  // as the trace shows it
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << testing::PrintToString(c.args); }

class CliRunAddress : public testing::TestWithParam<AddressCase> {};

// How the address argument reads: as the stream's hex extraction does it.
TEST_P(CliRunAddress, SelectsTheDeviceAtTheAddressRead) {
  const AddressCase& c = GetParam();
  CliCase cli;
  cli.scenario(
      "devices = (\n"
      "  { id = 0x11; address = 0x1A; name = \"a\"; },\n"
      "  { id = 0x22; address = 0; name = \"b\"; },\n"
      "  { id = 0x33; address = 0xFFFFFFFF; name = \"c\"; }\n"
      ");\n");
  ProcessResult result = cli.run(c.args, {cli.stop_once_running(SIGINT)});
  expect_clean_exit(result);
  EXPECT_EQ(result.out, "* Device found!\n* Device to run:" + c.id + ":\n");
  EXPECT_EQ(cli.main_trace(), run_trace("0x" + c.id, c.address, 3));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CliRunAddress,
    testing::Values(
        AddressCase{{"--run", "1a"}, "11", "0x1a"}, AddressCase{{"--run", "0x1A"}, "11", "0x1a"},
        AddressCase{{"--run", "0X1a"}, "11", "0x1a"}, AddressCase{{"--run", "  1A"}, "11", "0x1a"},
        AddressCase{{"--run", "1ag"}, "11", "0x1a"},
        AddressCase{{"--run", "1a", "0", "--list"}, "11", "0x1a"},
        AddressCase{{"--run", "zz"}, "22", "0x0"}, AddressCase{{"--run", ""}, "22", "0x0"},
        AddressCase{{"--run", " \t"}, "22", "0x0"}, AddressCase{{"--run", "0"}, "22", "0x0"},
        AddressCase{{"--run", "ffffffff"}, "33", "0xffffffff"},
        AddressCase{{"--run", "100000000"}, "33", "0xffffffff"},
        AddressCase{{"--run", "123456789abcdef0123"}, "33", "0xffffffff"},
        AddressCase{{"--run", "-1"}, "33", "0xffffffff"}));

class CliStopSignal : public testing::TestWithParam<int> {};

// Each stop signal ends the wait; the device is stopped, the handler detached
// and destroyed, and the program ends normally. The handler is registered for
// the whole run, so the scripted events all reach it.
TEST_P(CliStopSignal, EndsTheRunInOrder) {
  CliCase cli;
  cli.scenario(
      "devices = ( { id = 0x0B8C000E; address = 0x1A; name = \"Vekta board\";\n"
      "  events = ( { after = 10; type = 0; x = 0.5; y = 0.5; },\n"
      "             { after = 20; type = 1; } ); } );\n");
  ProcessResult result =
      cli.run({"--run", "1a"}, {cli.signal_after(GetParam(), "start ", milliseconds(1300))});
  expect_clean_exit(result);
  EXPECT_EQ(result.out, "* Device found!\n* Device to run:b8c000e:\n");
  Lines expected = run_trace("0xb8c000e", "0x1a", 1);
  expected[4] = "stop 0xb8c000e 0x1a delivered=2 dropped=0";
  EXPECT_EQ(cli.main_trace(), expected);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliStopSignal, testing::Values(SIGINT, SIGTERM, SIGABRT, SIGHUP));

// The lines before the wait are on standard output while the device runs.
TEST(CliRun, FlushesItsLinesBeforeWaiting) {
  CliCase cli;
  Process process(cli.options({"--run", "2b"}));
  ASSERT_TRUE(process.wait_for_line(cli.trace_path(), "start ", milliseconds(10000)));
  EXPECT_EQ(process.out_so_far(), "* Device found!\n* Device to run:b8c0001:\n");
  // As stop_once_running: not in the very moment of the start.
  std::this_thread::sleep_for(milliseconds(100));
  process.send_signal(SIGTERM);
  expect_clean_exit(process.wait(milliseconds(10000)));
  EXPECT_EQ(count_lines(read_lines(cli.trace_path()), "stop 0xb8c0001 0x2b "), 1);
  EXPECT_EQ(trace_violations(cli.trace_path()), Lines{});
}

// Every match is reported; the later entry gives the id.
TEST(CliRun, TwoEntriesAtOneAddressStartTheLaterId) {
  CliCase cli;
  cli.scenario(
      "devices = (\n"
      "  { id = 0x11; address = 5; name = \"first\"; },\n"
      "  { id = 0x22; address = 6; name = \"other\"; },\n"
      "  { id = 0x33; address = 5; name = \"second\"; }\n"
      ");\n");
  ProcessResult result = cli.run({"--run", "5"}, {cli.stop_once_running(SIGINT)});
  expect_clean_exit(result);
  EXPECT_EQ(result.out, "* Device found!\n* Device found!\n* Device to run:33:\n");
  EXPECT_EQ(cli.main_trace(), run_trace("0x33", "0x5", 3));
}

// The status is not looked at: a device no longer connected still runs.
TEST(CliRun, DeviceWithStatusZeroRuns) {
  CliCase cli;
  cli.scenario(
      "devices = ( { id = 0x44; address = 0x2B; name = \"gone\";\n"
      "  presence = ( { at = 0; status = 0; } ); } );\n");
  ProcessResult result = cli.run({"--run", "2b"}, {cli.stop_once_running(SIGTERM)});
  expect_clean_exit(result);
  EXPECT_EQ(result.out, "* Device found!\n* Device to run:44:\n");
  EXPECT_EQ(cli.main_trace(), run_trace("0x44", "0x2b", 1));
}

// A signal during init, before the wait begins, is not lost: the device is
// started and stopped at once, without the one-second sleep in between.
TEST(CliRun, StopBeforeTheWaitStopsAtOnce) {
  CliCase cli;
  cli.scenario(
      "init_delay_ms = 1000;\n"
      "devices = ( { id = 0x11; address = 0x1A; name = \"a\"; } );\n");
  cli.clock_trace();
  ProcessResult result =
      cli.run({"--run", "1a"}, {cli.signal_after(SIGINT, "init", milliseconds(200))});
  expect_clean_exit(result);
  EXPECT_EQ(result.out, "* Device found!\n* Device to run:11:\n");
  Lines trace;
  long long start_us = -1, stop_us = -1;
  for (const std::string& line : cli.main_trace()) {
    trace.push_back(strip_clock(line));
    long long at = clock_stamp_us(line);
    ASSERT_NE(at, -1) << line;
    if (line.rfind("start ", 0) == 0) start_us = at;
    if (line.rfind("stop ", 0) == 0) stop_us = at;
  }
  EXPECT_EQ(trace, run_trace("0x11", "0x1a", 1));
  // Far below the one second that a sleep before the first test would take.
  EXPECT_LT(stop_us - start_us, 900000);
}

TEST(CliRun, NoMatchStartsNothing) {
  struct Case {
    std::string scenario;
    int devices;
  };
  for (const Case& c :
       {Case{"", 0}, Case{"devices = ( { id = 0x11; address = 0x1A; name = \"a\"; },\n"
                          "  { id = 0x22; address = 0; name = \"b\"; } );\n",
                          2}}) {
    CliCase cli;
    cli.scenario(c.scenario);
    ProcessResult result = cli.run({"--run", "1b"});
    expect_clean_exit(result);
    EXPECT_EQ(result.out, "* Device to run:0:\n* Device not found, aborting\n");
    EXPECT_EQ(cli.main_trace(),
              (Lines{"init", "update_devices " + std::to_string(c.devices), "shutdown", "~Core"}));
  }
}

}  // namespace
}  // namespace tolvo::test
