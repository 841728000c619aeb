// End-to-end tests of "tolvo-cli --auto" through the simulated library: which
// devices it starts and stops, what it prints, and what becomes of the
// settings file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The trace's calls without the polling: update_devices (how many passes run
// depends on timing), idle lines of the delivery threads, clock stamps and the
// event counts of stop lines. What remains is the order in which the program
// set up, started, stopped and tore down.
Lines main_calls(const std::string& trace_path) {
  Lines calls;
  for (const std::string& raw : read_lines(trace_path)) {
    std::string line = strip_clock(raw);
    if (line.rfind("update_devices", 0) == 0 || line.rfind("idle ", 0) == 0) continue;
    if (line.rfind("stop ", 0) == 0) line = line.substr(0, line.find(" delivered="));
    calls.push_back(line);
  }
  return calls;
}

const char kSeedFile[] = R"(# written by hand
version = "2.0";
tolvo : {
  devices = ( {
    id = 0x5;
    name = "Panel";
    calibration = [ 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 ];
    params = ( { name = "a"; value = 7; } );
  } );
};
)";
// What the loader prints for kSeedFile.
const Lines kSeedEcho = {"name:Panel", "params: 1", "* a:7"};

const char kVektaWithCalibration[] = R"(
devices = ( { id = 0x0B8C000E; address = 0x1A; name = "Vekta board"; } );
settings_updates = ( {
  after = 100; id = 0x0B8C000E; name = "Vekta board";
  calibration = [ 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0 ];
  params = ( { name = "x.gain"; value = 3; } );
} );
)";

// Names each case of a table after its `what`.
auto case_name = [](const auto& test) { return std::string(test.param.what); };

// Prints a table's case by its name, in place of its bytes.
template <typename Case>
requires requires(const Case& c) { c.what; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class AutoMode : public ::testing::Test {
 protected:
  TestDir dir;
  std::string scenario_path = dir.file("scenario.cfg");
  std::string trace_path = dir.file("trace");
  std::string settings_path = dir.file("tolvo/settings.conf");

  // The settings file's directory exists, as /etc/tolvo does; the file does not.
  AutoMode() { std::filesystem::create_directory(dir.file("tolvo")); }

  ProcessOptions options(const std::string& scenario, Lines argv = {TOLVO_CLI, "--auto"}) {
    write_file(scenario_path, scenario);
    return {std::move(argv),
            {{"TOLVO_SIM_SCENARIO", scenario_path},
             {"TOLVO_SIM_TRACE", trace_path},
             {"TOLVO_SIM_TRACE_CLOCK", "1"}},
            dir.path()};
  }

  // SIGTERM `delay` after the `occurrence`-th trace line that starts with `line`.
  SignalPlan term_after(const std::string& line, int occurrence = 1,
                        milliseconds delay = milliseconds(100)) {
    return {SIGTERM, delay, line, trace_path, occurrence};
  }

  ProcessResult run_auto(const std::string& scenario, const SignalPlan& stop) {
    ProcessResult result = run_process(options(scenario), {stop});
    EXPECT_EQ(trace_violations(trace_path), Lines{});
    return result;
  }

  // The calls of a run that starts and stops the given devices in turn, with
  // the number of settings entries handed over and taken back.
  static Lines expected_calls(const Lines& started, int settings_in, int settings_out) {
    Lines calls = {"init", "set_input_handler library",
                   "set_settings " + std::to_string(settings_in)};
    for (const std::string& pair : started) {
      calls.push_back("start " + pair);
      calls.push_back("stop " + pair);
    }
    calls.push_back("get_settings " + std::to_string(settings_out));
    for (const char* end : {"~InputHandler", "shutdown", "~Core"}) calls.push_back(end);
    return calls;
  }

  Lines settings_dir_entries() {
    Lines names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("tolvo")))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(AutoMode, ReconnectsTheDeviceWhenItComesBack) {
  ProcessResult result = run_auto(R"(
devices = ( { id = 0x1; address = 0x1a; name = "Alpha";
  presence = ( { at = 0; status = 1; }, { at = 1500; absent = true; }, { at = 3500; status = 1; } ); } );
)",
                                  term_after("start ", 2));
  ASSERT_EQ(describe(result), "exited 0") << result.err;
  EXPECT_EQ(split_lines(result.out), (Lines{"* Connecting to Alpha", "* Device no longer connected",
                                            "* Connecting to Alpha"}));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(main_calls(trace_path), expected_calls({"0x1 0x1a", "0x1 0x1a"}, 0, 0));

  // The pass that missed the device and the stop each pause a second before
  // the list is looked at again.
  Lines updates = lines_with_prefix(read_lines(trace_path), "update_devices");
  auto missed = std::find_if(updates.begin(), updates.end(), [](const std::string& line) {
    return strip_clock(line) == "update_devices 0";
  });
  ASSERT_TRUE(missed != updates.end() && missed + 1 != updates.end());
  EXPECT_GE(clock_stamp_us(*(missed + 1)) - clock_stamp_us(*missed), 1'900'000) << *missed << "\n"
                                                                                << *(missed + 1);
}

// Each case is stopped right after the numbered stop of the device.
struct DisconnectCase {
  const char* what;
  const char* devices;
  int stops;
  Lines out;
  Lines started;
};

class AutoModeDisconnect : public AutoMode, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(AutoModeDisconnect, StopsTheDeviceListedWithStatusZero) {
  const DisconnectCase& c = GetParam();
  ProcessResult result =
      run_auto(std::string("devices = (") + c.devices + ");", term_after("stop ", c.stops));
  ASSERT_EQ(describe(result), "exited 0") << result.err;
  EXPECT_EQ(split_lines(result.out), c.out);
  EXPECT_EQ(main_calls(trace_path), expected_calls(c.started, 0, 0));
}

const Lines kOneDisconnect = {"* Connecting to Alpha", "* Disconnected!"};

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoModeDisconnect,
    ::testing::Values(DisconnectCase{"StatusDropsWhileRunning",
                                     R"({ id = 0x1; address = 0x1a; name = "Alpha";
                            presence = ( { at = 0; status = 1; }, { at = 1500; status = 0; } ); })",
                                     1,
                                     kOneDisconnect,
                                     {"0x1 0x1a"}},
                      // Started anyway, and again on the next Waiting pass.
                      DisconnectCase{"StatusZeroFromTheStart",
                                     R"({ id = 0x1; address = 0x1a; name = "Alpha";
                            presence = ( { at = 0; status = 0; } ); })",
                                     2,
                                     {"* Connecting to Alpha", "* Disconnected!",
                                      "* Connecting to Alpha", "* Disconnected!"},
                                     {"0x1 0x1a", "0x1 0x1a"}},
                      DisconnectCase{"PairTwiceStatusZeroFirst",
                                     R"({ id = 0x1; address = 0x1a; name = "Alpha";
                            presence = ( { at = 0; status = 0; } ); },
                          { id = 0x1; address = 0x1a; name = "Alpha again"; })",
                                     1,
                                     kOneDisconnect,
                                     {"0x1 0x1a"}},
                      DisconnectCase{"PairTwiceStatusZeroSecond",
                                     R"({ id = 0x1; address = 0x1a; name = "Alpha"; },
                          { id = 0x1; address = 0x1a; name = "Alpha again";
                            presence = ( { at = 0; status = 0; } ); })",
                                     1,
                                     kOneDisconnect,
                                     {"0x1 0x1a"}}),
    case_name);

// The first device vanishes while a second one stays listed; only an entry
// with both the started id and address is the started device.
struct SecondDevice {
  const char* what;
  const char* id;
  const char* address;
};

class AutoModeSecondDevice : public AutoMode, public ::testing::WithParamInterface<SecondDevice> {};

TEST_P(AutoModeSecondDevice, ConnectsTheNextFirstEntryOnceTheFirstVanishes) {
  const SecondDevice& second = GetParam();
  ProcessResult result = run_auto(std::string(R"(devices = (
  { id = 0x1; address = 0x1a; name = "Alpha";
    presence = ( { at = 0; status = 1; }, { at = 1500; absent = true; } ); },
  { id = )") + second.id +
                                      "; address = " + second.address + R"(; name = "Beta"; } );)",
                                  term_after("start ", 2));
  ASSERT_EQ(describe(result), "exited 0") << result.err;
  EXPECT_EQ(split_lines(result.out), (Lines{"* Connecting to Alpha", "* Device no longer connected",
                                            "* Connecting to Beta"}));
  std::string beta = std::string(second.id) + " " + second.address;
  EXPECT_EQ(main_calls(trace_path), expected_calls({"0x1 0x1a", beta}, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoModeSecondDevice,
                         ::testing::Values(SecondDevice{"SameAddressOtherId", "0x2", "0x1a"},
                                           SecondDevice{"SameIdOtherAddress", "0x1", "0x2b"},
                                           SecondDevice{"OtherIdAndAddress", "0x2", "0x2b"}),
                         case_name);

TEST_F(AutoMode, SavesWhatTheHandlerLearntBesideTheLoadedSettings) {
  write_file(settings_path, kSeedFile);
  ProcessResult first =
      run_auto(kVektaWithCalibration, term_after("start ", 1, milliseconds(1500)));
  ASSERT_EQ(describe(first), "exited 0") << first.err;
  Lines out = kSeedEcho;
  for (const char* line :
       {"* Connecting to Vekta board", "* name:a value:7", "* name:x.gain value:3"})
    out.push_back(line);
  EXPECT_EQ(split_lines(first.out), out);
  EXPECT_EQ(main_calls(trace_path), expected_calls({"0xb8c000e 0x1a"}, 1, 2));
  EXPECT_EQ(settings_dir_entries(), Lines{"settings.conf"});

  // A second run reads both entries back from the file.
  std::filesystem::remove(trace_path);
  ProcessResult second = run_auto("", term_after("set_settings"));
  ASSERT_EQ(describe(second), "exited 0") << second.err;
  out = kSeedEcho;
  for (const char* line :
       {"name:Vekta board", "params: 1", "* x.gain:3", "* name:a value:7", "* name:x.gain value:3"})
    out.push_back(line);
  EXPECT_EQ(split_lines(second.out), out);
  EXPECT_EQ(main_calls(trace_path), expected_calls({}, 2, 2));
}

TEST_F(AutoMode, StopWhileSupervisingStopsTheDeviceAndPausesBeforeTakingTheSettings) {
  ProcessResult result = run_auto(R"(devices = ( { id = 0x1; address = 0x1a; name = "Alpha"; } );)",
                                  term_after("start ", 1, milliseconds(1200)));
  ASSERT_EQ(describe(result), "exited 0") << result.err;
  EXPECT_EQ(split_lines(result.out), Lines{"* Connecting to Alpha"});
  EXPECT_EQ(main_calls(trace_path), expected_calls({"0x1 0x1a"}, 0, 0));

  Lines trace = read_lines(trace_path);
  Lines stops = lines_with_prefix(trace, "stop ");
  Lines gets = lines_with_prefix(trace, "get_settings");
  ASSERT_EQ(stops.size(), 1u);
  ASSERT_EQ(gets.size(), 1u);
  // One more second passes between the stop and the settings' return.
  EXPECT_GE(clock_stamp_us(gets[0]) - clock_stamp_us(stops[0]), 900'000) << stops[0] << "\n"
                                                                         << gets[0];
}

TEST_F(AutoMode, StopWhileWaitingSavesAndCreatesTheMissingFile) {
  ProcessResult result = run_auto("", term_after("update_devices", 1, milliseconds(300)));
  ASSERT_EQ(describe(result), "exited 0") << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(main_calls(trace_path), expected_calls({}, 0, 0));
  EXPECT_NE(read_file(settings_path).find("\"2.0\""), std::string::npos)
      << read_file(settings_path);
}

TEST_F(AutoMode, StopBeforeTheLoopStillSaves) {
  write_file(settings_path, kSeedFile);
  // The stop arrives while init is still busy.
  ProcessResult result = run_auto(
      R"(init_delay_ms = 3000; devices = ( { id = 0x1; address = 0x1a; name = "Alpha"; } );)",
      {SIGTERM, milliseconds(500)});
  ASSERT_EQ(describe(result), "exited 0") << result.err;
  Lines out = kSeedEcho;
  out.push_back("* name:a value:7");
  EXPECT_EQ(split_lines(result.out), out);
  // Not even one update_devices.
  Lines calls;
  for (const std::string& line : read_lines(trace_path)) calls.push_back(strip_clock(line));
  EXPECT_EQ(calls, expected_calls({}, 1, 1));
  std::string saved = read_file(settings_path);
  EXPECT_EQ(saved.find("# written by hand"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Panel"), std::string::npos) << saved;
}

// What stands at the settings path: a file, or what must never be read as one.
enum class Shape { file, fifo, link_to_device };

// A file that failed to load gives the handler nothing and is never rewritten,
// even when the handler's settings changed during the run; the stop is
// honoured and the run ends in order.
struct UnusableFile {
  const char* what;
  std::string content;
  const char* error_part;  // found in the one line on standard error
  Shape shape = Shape::file;
};

class AutoModeUnusableFile : public AutoMode, public ::testing::WithParamInterface<UnusableFile> {};

TEST_P(AutoModeUnusableFile, IsLeftUntouched) {
  const UnusableFile& file = GetParam();
  if (file.shape == Shape::file) write_file(settings_path, file.content);
  if (file.shape == Shape::fifo) {
    ASSERT_EQ(mkfifo(settings_path.c_str(), 0644), 0);
  }
  if (file.shape == Shape::link_to_device) {
    ASSERT_EQ(symlink("/dev/zero", settings_path.c_str()), 0);
  }
  ProcessResult result =
      run_auto(kVektaWithCalibration, term_after("start ", 1, milliseconds(500)));
  ASSERT_EQ(describe(result), "exited 0") << result.err;
  Lines err = split_lines(result.err);
  ASSERT_EQ(err.size(), 1u) << result.err;
  EXPECT_NE(err[0].find(file.error_part), std::string::npos) << err[0];
  EXPECT_EQ(split_lines(result.out), Lines{"* Connecting to Vekta board"});
  EXPECT_EQ(main_calls(trace_path), expected_calls({"0xb8c000e 0x1a"}, 0, 1));
  std::filesystem::file_status status = std::filesystem::symlink_status(settings_path);
  if (file.shape == Shape::file) {
    EXPECT_EQ(read_file(settings_path), file.content);
  }
  if (file.shape == Shape::fifo) {
    EXPECT_EQ(status.type(), std::filesystem::file_type::fifo);
  }
  if (file.shape == Shape::link_to_device) {
    EXPECT_EQ(std::filesystem::read_symlink(settings_path), "/dev/zero");
  }
  EXPECT_EQ(settings_dir_entries(), Lines{"settings.conf"});
}

std::string with_device(const std::string& id, const std::string& value) {
  return "version = \"2.0\";\ntolvo : { devices = ( {\n  id = " + id +
         "; name = \"Panel\";\n  calibration = [ 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 ];\n"
         "  params = ( { name = \"a\"; value = " +
         value + "; } ); } ); };\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoModeUnusableFile,
    ::testing::Values(
        UnusableFile{"ParseError", "version = \"2.0\";\ntolvo : { devices = ( { id = 5; name = ",
                     "* Error parsing config file"},
        UnusableFile{"MissingVersion", "tolvo : { devices = ( ); };\n", "version"},
        UnusableFile{"IdTooLarge", with_device("0x10000000E", "1"),
                     "settings.conf:3: tolvo.devices.[0].id: 0x10000000E does not fit in 32 bits"},
        UnusableFile{"ValueTooLarge", with_device("0xE", "4294967296"),
                     "settings.conf:5: tolvo.devices.[0].params.[0].value: 4294967296 does not "
                     "fit in 32 bits"},
        UnusableFile{"ValueTooSmall", with_device("0xE", "-2147483649"),
                     "-2147483649 does not fit in 32 bits"},
        UnusableFile{"ByteOrderMark", "\xEF\xBB\xBF" + with_device("0xE", "1"),
                     "* Error parsing config file"},
        UnusableFile{"VeryLongString",
                     "version = \"2.0\"; name = \"" + std::string(16 << 20, 'n') + "\";\n",
                     "settings.conf: larger than 16777216 bytes"},
        UnusableFile{"IncludedDirectory", "@include \"tolvo\"\n" + with_device("0xE", "1"),
                     "settings.conf:1: cannot include tolvo: Is a directory"},
        UnusableFile{"UnreadableInclude", "@include \"/proc/self/mem\"\n",
                     "settings.conf:1: cannot include /proc/self/mem: Input/output error"},
        UnusableFile{"Fifo", "", "settings.conf: not a regular file", Shape::fifo},
        UnusableFile{"LinkToADevice", "", "settings.conf: not a regular file",
                     Shape::link_to_device}),
    case_name);

// The handler learns a name longer than the 8 KiB that the full-disk case
// gives the whole settings directory, so the new file fits in no way.
std::string huge_name_scenario() {
  return R"(devices = ( { id = 0x1; address = 0x1a; name = "Alpha"; } );
settings_updates = ( { after = 100; id = 0x1; name = ")" +
         std::string(9000, 'n') + "\"; } );\n";
}

// The settings directory cannot take the new file. The program runs in a
// private mount namespace; the shell records what the directory holds
// afterwards, before the namespace goes away.
struct UnwritableDir {
  const char* what;
  const char* prepare;
};

class AutoModeUnwritable : public AutoMode, public ::testing::WithParamInterface<UnwritableDir> {};

TEST_P(AutoModeUnwritable, ReportsTheFailedSaveAndKeepsTheOldFile) {
  write_file(dir.file("seed.conf"), kSeedFile);
  std::string script =
      std::string(GetParam().prepare) +
      // timeout passes the stop on, and ends a program that a failed
      // test left running.
      " && { timeout -k 5 60 \"$0\" --auto & echo $! > cli.pid; wait $!; status=$?;"
      " ls -A tolvo > after.list; cat tolvo/settings.conf > after.conf;"
      " exit $status; }";
  Process shell(options(huge_name_scenario(),
                        {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, TOLVO_CLI}));
  ASSERT_TRUE(shell.wait_for_line(trace_path, "start ", milliseconds(10000)))
      << describe(shell.wait(milliseconds(1000)));
  std::this_thread::sleep_for(milliseconds(500));  // the handler's settings change
  pid_t cli = std::stoi(read_file(dir.file("cli.pid")));
  ASSERT_EQ(kill(cli, SIGTERM), 0);
  ProcessResult result = shell.wait(milliseconds(20000));

  EXPECT_EQ(describe(result), "exited 1") << result.err;
  Lines err = split_lines(result.err);
  ASSERT_EQ(err.size(), 1u) << result.err;
  EXPECT_NE(err[0].find("settings.conf"), std::string::npos) << err[0];
  EXPECT_EQ(read_file(dir.file("after.conf")), kSeedFile);
  EXPECT_EQ(read_file(dir.file("after.list")), "settings.conf\n");
  EXPECT_EQ(main_calls(trace_path), expected_calls({"0x1 0x1a"}, 1, 2));
  EXPECT_EQ(trace_violations(trace_path), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoModeUnwritable,
                         ::testing::Values(UnwritableDir{"FullDisk",
                                                         "mount -t tmpfs -o size=8k tmpfs tolvo &&"
                                                         " cp seed.conf tolvo/settings.conf"},
                                           UnwritableDir{"ReadOnlyDirectory",
                                                         "cp seed.conf tolvo/settings.conf &&"
                                                         " mount --bind tolvo tolvo &&"
                                                         " mount -o remount,bind,ro tolvo"}),
                         case_name);

}  // namespace
}  // namespace tolvo::test
