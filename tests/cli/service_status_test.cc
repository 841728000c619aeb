// What tolvo-cli tells the service manager and prints about a device, with
// a notification socket of the test's own in place of systemd's: a device's
// name forges no line and no assignment, and the status follows the device
// and the end of the run.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_case.h"
#include "tests/harness/notify_socket.h"

namespace tolvo::test {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// `text` as a libconfig string literal, each byte outside printable ASCII
// written as \xHH.
std::string quoted(const std::string& text) {
  std::string literal = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || byte < 0x20 || byte >= 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      literal += escape;
    } else {
      literal += c;
    }
  }
  return literal + "\"";
}

struct NameCase {
  const char* what;
  std::string name;
  std::string on_console;  // as the console prints it
  std::string in_status;   // as the status shows it
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

const std::string kEllipsis = "\xe2\x80\xa6";

const NameCase kNameCases[] = {
    {"Plain", "Vekta board", "Vekta board", "Vekta board"},
    {"Newline", "board\n* Settings file tolvo/settings.conf saved",
     "board\\x0a* Settings file tolvo/settings.conf saved",
     "board\\x0a* Settings file tolvo/settings.conf saved"},
    {"TerminalEscape", "\x1b[2J\x1b]0;owned\x07 board", "\\x1b[2J\\x1b]0;owned\\x07 board",
     "\\x1b[2J\\x1b]0;owned\\x07 board"},
    // The console prints bytes as they are unless they are controls; the
    // status takes UTF-8 only.
    {"NotUtf8", "caf\xc3\xa9 \xff\xfe board", "caf\xc3\xa9 \xff\xfe board",
     "caf\xc3\xa9 \\xff\\xfe board"},
    {"FiveKiB", std::string(size_t{5} * 1024, 'n'), std::string(size_t{5} * 1024, 'n'),
     std::string(253, 'n') + kEllipsis},
};

class CliDeviceName : public ::testing::TestWithParam<NameCase> {};

TEST_P(CliDeviceName, PrintsNoForgedLineAndSendsAValidStatus) {
  const NameCase& c = GetParam();
  CliCase cli;
  std::filesystem::create_directory(cli.dir().file("tolvo"));
  // The library names the entry after the device, as a calibration does, so
  // that the name reaches the settings file and the next run's echo.
  cli.scenario("devices = ( { id = 0x0B8C000E; address = 0x1A; name = " + quoted(c.name) +
               "; } );\nsettings_updates = ( { after = 50; id = 0x0B8C000E; name = " +
               quoted(c.name) + "; } );\n");

  const ProcessResult listed = cli.run({"--list"});
  EXPECT_EQ(listed.out,
            "* Available devices:\n\tdev: " + c.on_console + "\taddress: 1a\tid: b8c000e\n");

  NotifyListener listener(cli.dir().file("notify"));
  ASSERT_TRUE(listener.bound());
  ProcessOptions options = cli.options({"--auto"});
  options.env["NOTIFY_SOCKET"] = listener.path();
  const ProcessResult first =
      run_process(options, {cli.signal_after(SIGTERM, "start ", milliseconds(300))});
  expect_clean_exit(first);
  EXPECT_EQ(first.out, "* Connecting to " + c.on_console + "\n");
  EXPECT_EQ(listener.received(),
            (Lines{"STATUS=Running " + c.in_status + " (id b8c000e, address 1a)", "READY=1",
                   "STOPPING=1\nSTATUS=Stopping: saving the settings"}));

  // The saved name, echoed by the next load.
  const ProcessResult second = run_process(options, {SignalPlan{SIGTERM, milliseconds(300)}});
  expect_clean_exit(second);
  EXPECT_EQ(split_lines(second.out)[0], "name:" + c.on_console);
}

INSTANTIATE_TEST_SUITE_P(Names, CliDeviceName, ::testing::ValuesIn(kNameCases),
                         [](const auto& test) { return std::string(test.param.what); });

// The status changes with the console line that reports the change, and a
// run that ends badly leaves the line that says so.
struct StatusCase {
  const char* what;
  std::string presence;         // of the one device
  bool settings_blocked;        // a file stands where the settings file's directory would be
  std::string after_stop_line;  // the trace line that the stop follows
  milliseconds stop_delay;
  Lines out;
  Lines statuses;  // and, when the run ends badly, its error line as the status
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.what; }

const std::string kRunning = "STATUS=Running Vekta board (id b8c000e, address 1a)";
const std::string kStopping = "STOPPING=1\nSTATUS=Stopping: saving the settings";

const StatusCase kStatusCases[] = {
    {"Disconnected",
     "presence = ( { at = 0; status = 1; }, { at = 500; status = 0; }, "
     "{ at = 1800; absent = true; } );",
     false, "stop ", milliseconds(2500), Lines{"* Connecting to Vekta board", "* Disconnected!"},
     Lines{kRunning, "READY=1", "STATUS=Disconnected: Vekta board (id b8c000e, address 1a)",
           "STATUS=No device connected", kStopping}},
    {"NoLongerConnected", "presence = ( { at = 0; status = 1; }, { at = 500; absent = true; } );",
     false, "stop ", milliseconds(2500),
     Lines{"* Connecting to Vekta board", "* Device no longer connected"},
     Lines{kRunning, "READY=1", "STATUS=No longer connected: Vekta board (id b8c000e, address 1a)",
           "STATUS=No device connected", kStopping}},
    {"FailedSave", "", true, "start ", milliseconds(300), Lines{"* Connecting to Vekta board"},
     Lines{kRunning, "READY=1", kStopping}},
};

class CliServiceStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CliServiceStatus, FollowsTheDeviceAndTheEnd) {
  const StatusCase& c = GetParam();
  CliCase cli;
  if (c.settings_blocked) write_file(cli.dir().file("tolvo"), "");
  cli.scenario("devices = ( { id = 0x0B8C000E; address = 0x1A; name = \"Vekta board\"; " +
               c.presence + " } );\n");
  NotifyListener listener(cli.dir().file("notify"));
  ASSERT_TRUE(listener.bound());
  ProcessOptions options = cli.options({"--auto"});
  options.env["NOTIFY_SOCKET"] = listener.path();
  const ProcessResult result =
      run_process(options, {cli.signal_after(SIGTERM, c.after_stop_line, c.stop_delay)});
  EXPECT_TRUE(result.exited) << describe(result);
  EXPECT_EQ(split_lines(result.out), c.out);
  Lines statuses = c.statuses;
  const Lines err = split_lines(result.err);
  if (c.settings_blocked) {
    // The lock's and the load's lines at the start, and the save's at the end.
    ASSERT_EQ(err.size(), 3u) << result.err;
    EXPECT_EQ(err[2].rfind("* Error saving settings file tolvo/settings.conf: ", 0), 0u) << err[2];
    // The load failed too, which the status says from the start.
    statuses.front() += "; settings file rejected: " + err[1].substr(2);
    statuses.push_back("STATUS=" + err[2].substr(2));
  } else {
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(listener.received(), statuses);
}

INSTANTIATE_TEST_SUITE_P(Runs, CliServiceStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& test) { return std::string(test.param.what); });

}  // namespace
}  // namespace tolvo::test
