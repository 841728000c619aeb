// End-to-end tests of "tolvo-cli --auto" through the simulated library: which
// devices it starts and stops, what it prints, and what becomes of the
// settings file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_case.h"
#include "tests/harness/files.h"
#include "tests/harness/notify_socket.h"
#include "tests/harness/process.h"
#include "tests/harness/trace.h"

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
  for (std::string line : strip_clocks(trace_without_idle(trace_path))) {
    if (line.rfind("update_devices", 0) == 0) continue;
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
  CliCase cli;
  const TestDir& dir = cli.dir();
  std::string trace_path = cli.trace_path();
  std::string settings_path = dir.file("tolvo/settings.conf");

  // The settings file's directory exists, as /etc/tolvo does; the file does not.
  AutoMode() {
    std::filesystem::create_directory(dir.file("tolvo"));
    cli.clock_trace();
  }

  ProcessOptions options(const std::string& scenario) {
    cli.scenario(scenario);
    return cli.options({"--auto"});
  }

  // SIGTERM `delay` after the `occurrence`-th trace line that starts with `line`.
  SignalPlan term_after(const std::string& line, int occurrence = 1,
                        milliseconds delay = milliseconds(100)) {
    return cli.signal_after(SIGTERM, line, delay, occurrence);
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

  Lines settings_dir_entries() { return list_dir(dir.file("tolvo")); }
  // What the settings directory holds after a run: the lock file stays.
  const Lines kSettingsAndLock = {"settings.conf", "settings.conf.lock"};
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
  EXPECT_EQ(settings_dir_entries(), kSettingsAndLock);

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
  EXPECT_EQ(strip_clocks(read_lines(trace_path)), expected_calls({}, 1, 1));
  std::string saved = read_file(settings_path);
  EXPECT_EQ(saved.find("# written by hand"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Panel"), std::string::npos) << saved;
}

// A hangup (a closed terminal or ssh session) is a stop like SIGTERM in every
// stage of a run: the run ends in order, and --auto saves what it learnt.
struct HangupCase {
  const char* what;
  Lines args;
  const char* scenario;
  const char* after;  // the trace line that the hangup follows; "": 500 ms after the start
  Lines started;
};

class AutoModeHangup : public AutoMode, public ::testing::WithParamInterface<HangupCase> {};

TEST_P(AutoModeHangup, EndsTheRunInOrder) {
  const HangupCase& c = GetParam();
  write_file(settings_path, kSeedFile);
  cli.scenario(c.scenario);
  ProcessOptions run = cli.options(c.args);
  SignalPlan hangup = *c.after == '\0' ? SignalPlan{SIGHUP, milliseconds(500)}
                                       : cli.signal_after(SIGHUP, c.after, milliseconds(300));
  ProcessResult result = run_process(run, {hangup});
  ASSERT_EQ(describe(result), "exited 0") << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(trace_violations(trace_path), Lines{});
  if (c.args[0] == "--run") {
    Lines calls = {"init", "set_input_handler library"};
    for (const std::string& pair : c.started) {
      calls.push_back("start " + pair);
      calls.push_back("stop " + pair);
    }
    for (const char* end : {"set_input_handler null", "~InputHandler", "shutdown", "~Core"})
      calls.push_back(end);
    EXPECT_EQ(main_calls(trace_path), calls);
    EXPECT_EQ(read_file(settings_path), kSeedFile);
    return;
  }
  bool learnt = !c.started.empty();
  EXPECT_EQ(main_calls(trace_path), expected_calls(c.started, 1, learnt ? 2 : 1));
  std::string saved = read_file(settings_path);
  EXPECT_EQ(saved.find("# written by hand"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Panel"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("x.gain") != std::string::npos, learnt) << saved;
}

const char kVektaLateInit[] = R"(init_delay_ms = 1500;
devices = ( { id = 0x0B8C000E; address = 0x1A; name = "Vekta board"; } );
)";

INSTANTIATE_TEST_SUITE_P(
    Stages, AutoModeHangup,
    ::testing::Values(HangupCase{"AutoDuringInit", {"--auto"}, kVektaLateInit, "", {}},
                      HangupCase{"AutoWhileWaiting", {"--auto"}, "", "update_devices", {}},
                      HangupCase{"AutoWhileSupervising",
                                 {"--auto"},
                                 kVektaWithCalibration,
                                 "start ",
                                 {"0xb8c000e 0x1a"}},
                      HangupCase{
                          "RunDuringInit", {"--run", "1a"}, kVektaLateInit, "", {"0xb8c000e 0x1a"}},
                      HangupCase{"RunWhileRunning",
                                 {"--run", "1a"},
                                 kVektaWithCalibration,
                                 "start ",
                                 {"0xb8c000e 0x1a"}}),
    case_name);

// The settings file is handled while the run goes on, as an administrator
// handles it. An edit of its bytes stays as the edit left it, and the run's
// table goes beside it, to the file that the one line on standard error
// names, unless the run changed nothing that it loaded; a touch, a chmod, a
// chown or the same bytes written again are no edit, and the run's table
// replaces the file, with the mode and owner that it has by then.
struct EditCase {
  const char* what;
  bool seeded;  // whether the file exists when the run starts
  void (*edit)(const std::string& path);
  std::string edited;  // the file's content after the edit; "" when it is no edit
  int status = 5;
  const char* scenario = kVektaWithCalibration;
};

const char kEdited[] = "# edited by hand\nversion = \"2.0\";\ntolvo : { devices = ( ); };\n";
const char kVektaLearningNothing[] = R"(
devices = ( { id = 0x0B8C000E; address = 0x1A; name = "Vekta board"; } );
)";

// As root the file is given to nobody; otherwise to its own owner, which
// still moves its change time.
uid_t chown_target() { return geteuid() == 0 ? 65534 : geteuid(); }

class AutoModeEdit : public AutoMode, public ::testing::WithParamInterface<EditCase> {};

TEST_P(AutoModeEdit, KeepsAnEditOfTheBytesOnly) {
  const EditCase& c = GetParam();
  if (c.seeded) {
    write_file(settings_path, kSeedFile);
    ASSERT_EQ(chmod(settings_path.c_str(), 0640), 0);
  }
  Process run(options(c.scenario));
  ASSERT_TRUE(run.wait_for_line(trace_path, "start ", milliseconds(10000)));
  std::this_thread::sleep_for(milliseconds(300));  // the handler's settings change
  c.edit(settings_path);
  struct stat edited {};
  ASSERT_EQ(stat(settings_path.c_str(), &edited), 0);
  run.send_signal(SIGTERM);
  ProcessResult result = run.wait(milliseconds(20000));

  EXPECT_EQ(describe(result), "exited " + std::to_string(c.status)) << result.err;
  EXPECT_EQ(trace_violations(trace_path), Lines{});
  const bool learnt = c.scenario == kVektaWithCalibration;
  const int entries_out = (c.seeded ? 1 : 0) + (learnt ? 1 : 0);
  EXPECT_EQ(main_calls(trace_path),
            expected_calls({"0xb8c000e 0x1a"}, c.seeded ? 1 : 0, entries_out));
  const std::string file = read_file(settings_path);
  if (c.edited.empty()) {
    // No edit: the run's table is in the file, with the mode and owner it has now.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(settings_dir_entries(), kSettingsAndLock);
    EXPECT_NE(file.find("x.gain"), std::string::npos) << file;
    EXPECT_NE(file.find("Panel"), std::string::npos) << file;
    struct stat saved {};
    ASSERT_EQ(stat(settings_path.c_str(), &saved), 0);
    EXPECT_EQ(saved.st_mode & 07777, edited.st_mode & 07777);
    EXPECT_EQ(saved.st_uid, edited.st_uid);
    return;
  }
  EXPECT_EQ(file, c.edited);
  if (c.status == 0) {
    // Nothing of the run's is lost, so nothing goes beside.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(settings_dir_entries(), kSettingsAndLock);
    return;
  }
  const std::string beside = "settings.conf.new-run";
  EXPECT_EQ(settings_dir_entries(), (Lines{"settings.conf", "settings.conf.lock", beside}));
  EXPECT_EQ(result.err,
            "* Settings file tolvo/settings.conf was changed during the run and is "
            "kept as it is; the run's settings are in tolvo/" +
                beside + "\n");
  std::string saved = read_file(dir.file("tolvo/" + beside));
  EXPECT_NE(saved.find("x.gain"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("Panel") != std::string::npos, c.seeded) << saved;
  // With the mode of the file as it was read, whatever the edit gave it.
  EXPECT_EQ(mode_of(dir.file("tolvo/" + beside)), c.seeded ? 0640 : 0644);
}

void rewrite_in_place(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "r+");
  ASSERT_NE(file, nullptr);
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoModeEdit,
    ::testing::Values(
        EditCase{"WrittenBesideAndRenamed", true,
                 [](const std::string& path) {
                   write_file(path + ".swp", kEdited);
                   ASSERT_EQ(chmod((path + ".swp").c_str(), 0644), 0);
                   ASSERT_EQ(rename((path + ".swp").c_str(), path.c_str()), 0);
                 },
                 kEdited},
        // As many bytes, in the same inode.
        EditCase{"RewrittenInPlace", true,
                 [](const std::string& path) {
                   std::string text = read_file(path);
                   text[2] = 'W';
                   rewrite_in_place(path, text);
                 },
                 std::string("# W") + (kSeedFile + 3)},
        EditCase{"CreatedDuringTheRun", false,
                 [](const std::string& path) { write_file(path, kEdited); }, kEdited},
        // The edit is kept, and the run, which learnt nothing, has nothing
        // to put beside it.
        EditCase{"EditedWhileTheRunChangedNothing", true,
                 [](const std::string& path) {
                   write_file(path + ".swp", kEdited);
                   ASSERT_EQ(rename((path + ".swp").c_str(), path.c_str()), 0);
                 },
                 kEdited, 0, kVektaLearningNothing},
        EditCase{"Touched", true,
                 [](const std::string& path) {
                   ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
                 },
                 "", 0},
        EditCase{"ModeSetToTheSame", true,
                 [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0640), 0); }, "", 0},
        EditCase{"GivenAnotherMode", true,
                 [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }, "", 0},
        EditCase{"GivenAnotherOwner", true,
                 [](const std::string& path) {
                   ASSERT_EQ(chown(path.c_str(), chown_target(), chown_target()), 0);
                 },
                 "", 0},
        EditCase{"SameBytesWrittenAgain", true,
                 [](const std::string& path) { rewrite_in_place(path, read_file(path)); }, "", 0}),
    case_name);

// A settings directory that cannot be used costs the run its save, not its
// devices: one line at the start says why, the device runs, and at the stop
// the save is refused with status 1 and nothing written.
struct UnusableDirectory {
  const char* what;
  const char* prepare;  // shell commands run in the test's directory
  bool as_nobody;
  Lines err;
};

class AutoModeUnusableDirectory : public AutoMode,
                                  public ::testing::WithParamInterface<UnusableDirectory> {};

TEST_P(AutoModeUnusableDirectory, RunsTheDevicesAndRefusesTheSave) {
  const UnusableDirectory& c = GetParam();
  if (c.as_nobody && geteuid() != 0) GTEST_SKIP() << "needs root, to run as nobody";
  std::filesystem::remove_all(dir.file("tolvo"));
  // nobody may reach the directory and append to the trace, nothing more.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  write_file(trace_path, "");
  ASSERT_EQ(chmod(trace_path.c_str(), 0666), 0);
  ProcessOptions shell;
  shell.argv = {"/bin/sh", "-c", c.prepare};
  shell.cwd = dir.path();
  ASSERT_EQ(describe(run_process(shell)), "exited 0");

  ProcessOptions run = options(kVektaWithCalibration);
  if (c.as_nobody) {
    run.argv.insert(run.argv.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  Lines before = list_dir(dir.path());
  ProcessResult result = run_process(run, {term_after("start ", 1, milliseconds(500))});
  EXPECT_EQ(describe(result), "exited 1") << result.err;
  EXPECT_EQ(split_lines(result.err), c.err);
  EXPECT_EQ(split_lines(result.out), Lines{"* Connecting to Vekta board"});
  EXPECT_EQ(main_calls(trace_path), expected_calls({"0xb8c000e 0x1a"}, 0, 1));
  EXPECT_EQ(trace_violations(trace_path), Lines{});
  EXPECT_EQ(list_dir(dir.path()), before);
}

// The line at the start and the one at the stop, for the same reason.
Lines lock_and_save(const std::string& why, const std::string& load_line = "") {
  const std::string path = "tolvo/settings.conf: ";
  Lines lines = {"* Error locking settings file " + path + why};
  if (!load_line.empty()) lines.push_back(load_line);
  lines.push_back("* Error saving settings file " + path + why);
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoModeUnusableDirectory,
    ::testing::Values(
        UnusableDirectory{
            "AFileInItsPlace", "echo plain > tolvo", false,
            lock_and_save("cannot open the lock file tolvo/settings.conf.lock: Not a directory",
                          "* Error reading settings file tolvo/settings.conf: Not a directory")},
        UnusableDirectory{
            "NoAccess", "mkdir -m 700 tolvo && cp /dev/null tolvo/settings.conf", true,
            lock_and_save("cannot open the lock file tolvo/settings.conf.lock: Permission denied",
                          "* Error reading settings file tolvo/settings.conf: Permission denied")},
        UnusableDirectory{"MissingWithAParentNotWritable", "true", true,
                          lock_and_save("cannot create directory tolvo: Permission denied")}),
    case_name);

// Two runs on one settings file, started together: one has the file to itself.
// The other says who has it, starts no device, writes nothing and ends
// through the normal shutdown with status 3; the first one's changes are
// saved.
TEST_F(AutoMode, ASecondRunOnTheSameFileIsRefused) {
  write_file(settings_path, kSeedFile);
  ProcessOptions first = options(kVektaWithCalibration);
  ProcessOptions second = first;
  second.env["TOLVO_SIM_TRACE"] = dir.file("second.trace");
  Process runs[] = {Process(first), Process(second)};
  const std::string traces[] = {trace_path, dir.file("second.trace")};

  // The refused run ends at once, the other at its stop.
  int refused = -1;
  for (int waited_ms = 0; refused < 0 && waited_ms < 20000; waited_ms += 10) {
    for (int i : {0, 1})
      if (count_lines(read_lines(traces[i]), "~Core") > 0) refused = i;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GE(refused, 0) << "neither run ended";
  const int holder = 1 - refused;
  ProcessResult refused_result = runs[refused].wait(milliseconds(20000));
  ProcessResult holder_result = runs[holder].wait(
      milliseconds(20000), {{SIGTERM, milliseconds(500), "start ", traces[holder]}});

  EXPECT_EQ(describe(refused_result), "exited 3");
  EXPECT_EQ(refused_result.out, "");
  EXPECT_EQ(refused_result.err,
            "* Error locking settings file tolvo/settings.conf: in use by "
            "process " +
                std::to_string(runs[holder].pid()) + "\n");
  EXPECT_EQ(strip_clocks(read_lines(traces[refused])), (Lines{"init", "shutdown", "~Core"}));

  ASSERT_EQ(describe(holder_result), "exited 0") << holder_result.err;
  EXPECT_EQ(main_calls(traces[holder]), expected_calls({"0xb8c000e 0x1a"}, 1, 2));
  EXPECT_NE(read_file(settings_path).find("x.gain"), std::string::npos) << read_file(settings_path);
  EXPECT_EQ(settings_dir_entries(), kSettingsAndLock);
}

// With standard output a pipe whose reader has gone, every echo line fails,
// and the run still saves what it would have saved with a reader, and ends
// as it would have.
TEST_F(AutoMode, AGoneReaderOfTheOutputCostsNoSettings) {
  std::string saved[2];
  for (bool reader_gone : {false, true}) {
    SCOPED_TRACE(reader_gone ? "reader gone" : "reader present");
    write_file(settings_path, kSeedFile);
    std::filesystem::remove(trace_path);
    ProcessOptions run = options(kVektaWithCalibration);
    run.stdout_reader_gone = reader_gone;
    ProcessResult result = run_process(run, {term_after("start ", 1, milliseconds(500))});
    EXPECT_EQ(describe(result), "exited 0") << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(main_calls(trace_path), expected_calls({"0xb8c000e 0x1a"}, 1, 2));
    saved[reader_gone] = read_file(settings_path);
  }
  EXPECT_NE(saved[0].find("x.gain"), std::string::npos) << saved[0];
  EXPECT_EQ(saved[1], saved[0]);
}

// What stands at the settings path: a file, or what must never be read as one.
enum class Shape { file, fifo, link_to_device };

// A file that failed to load gives the handler nothing and is never rewritten;
// what the handler learnt during the run goes beside it, with the file's mode
// (a new file's when what stands there is no file that was read), and one line
// at the stop says where; the stop is honoured and the run ends in order.
struct UnusableFile {
  const char* what;
  std::string content;
  const char* error_part;  // found in the one line on standard error at the start
  Shape shape = Shape::file;
  int copy_mode = 0640;
};

class AutoModeUnusableFile : public AutoMode, public ::testing::WithParamInterface<UnusableFile> {};

const char kRejectedLine[] =
    "* Settings file tolvo/settings.conf was rejected at the start and is kept as it is; the "
    "run's settings are in tolvo/settings.conf.new-run";

TEST_P(AutoModeUnusableFile, IsLeftUntouchedAndTheRunsTableGoesBeside) {
  const UnusableFile& file = GetParam();
  if (file.shape == Shape::file) {
    write_file(settings_path, file.content);
    ASSERT_EQ(chmod(settings_path.c_str(), 0640), 0);
  }
  if (file.shape == Shape::fifo) {
    ASSERT_EQ(mkfifo(settings_path.c_str(), 0644), 0);
  }
  if (file.shape == Shape::link_to_device) {
    ASSERT_EQ(symlink("/dev/zero", settings_path.c_str()), 0);
  }
  ProcessResult result =
      run_auto(kVektaWithCalibration, term_after("start ", 1, milliseconds(500)));
  ASSERT_EQ(describe(result), "exited 5") << result.err;
  Lines err = split_lines(result.err);
  ASSERT_EQ(err.size(), 2u) << result.err;
  EXPECT_NE(err[0].find(file.error_part), std::string::npos) << err[0];
  EXPECT_EQ(err[1], kRejectedLine);
  EXPECT_EQ(split_lines(result.out),
            (Lines{"* Connecting to Vekta board", "* name:x.gain value:3"}));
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
  EXPECT_EQ(settings_dir_entries(),
            (Lines{"settings.conf", "settings.conf.lock", "settings.conf.new-run"}));
  const std::string copy = dir.file("tolvo/settings.conf.new-run");
  EXPECT_NE(read_file(copy).find("x.gain"), std::string::npos);
  EXPECT_EQ(mode_of(copy), file.copy_mode);
}

// A run that learnt nothing has nothing to keep: the rejected file stays,
// nothing is written, and the run ends as before.
TEST_F(AutoMode, ARejectedFileAndNothingLearntWritesNothing) {
  const std::string broken = "version = \"2.0\";\ntolvo : { devices = ( { id = 5; name = ";
  write_file(settings_path, broken);
  ProcessResult result =
      run_auto(kVektaLearningNothing, term_after("start ", 1, milliseconds(500)));
  ASSERT_EQ(describe(result), "exited 0") << result.err;
  EXPECT_EQ(result.err, "* Error parsing config file\n");
  EXPECT_EQ(split_lines(result.out), Lines{"* Connecting to Vekta board"});
  EXPECT_EQ(main_calls(trace_path), expected_calls({"0xb8c000e 0x1a"}, 0, 0));
  EXPECT_EQ(read_file(settings_path), broken);
  EXPECT_EQ(settings_dir_entries(), kSettingsAndLock);
}

// Under a service manager the status says from the start that the settings
// file was rejected, and why, beside what runs.
TEST_F(AutoMode, ARejectedFileIsInTheServiceStatusFromTheStart) {
  write_file(settings_path, "tolvo : { devices = ( ); };\n");
  NotifyListener listener(dir.file("notify"));
  ASSERT_TRUE(listener.bound());
  ProcessOptions run = options(kVektaWithCalibration);
  run.env["NOTIFY_SOCKET"] = listener.path();
  ProcessResult result = run_process(run, {term_after("start ", 1, milliseconds(500))});
  EXPECT_EQ(describe(result), "exited 5") << result.err;
  const Lines messages = listener.received();
  const std::string why =
      "; settings file rejected: Error reading settings file "
      "tolvo/settings.conf: version is missing";
  EXPECT_EQ(messages,
            (Lines{"STATUS=Running Vekta board (id b8c000e, address 1a)" + why, "READY=1",
                   "STOPPING=1\nSTATUS=Stopping: saving the settings",
                   "STATUS=Settings file tolvo/settings.conf was rejected at the start and is kept "
                   "as it is; the run's settings are in tolvo/settings.conf.new-run"}));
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
                     "settings.conf: larger than 16777216 bytes", Shape::file, 0644},
        UnusableFile{"IncludedDirectory", "@include \"tolvo\"\n" + with_device("0xE", "1"),
                     "settings.conf:1: cannot include tolvo: Is a directory"},
        UnusableFile{"UnreadableInclude", "@include \"/proc/self/mem\"\n",
                     "settings.conf:1: cannot include /proc/self/mem: Input/output error"},
        UnusableFile{"Fifo", "", "settings.conf: not a regular file", Shape::fifo, 0644},
        UnusableFile{"LinkToADevice", "", "settings.conf: not a regular file",
                     Shape::link_to_device, 0644}),
    case_name);

// The handler learns a name longer than the 8 KiB that the full-disk case
// gives the whole settings directory, so the new file fits in no way.
std::string huge_name_scenario() {
  return R"(devices = ( { id = 0x1; address = 0x1a; name = "Alpha"; } );
settings_updates = ( { after = 100; id = 0x1; name = ")" +
         std::string(9000, 'n') + "\"; } );\n";
}

// Each step of the save fails in turn: for real where a file system can be
// made to (a full tmpfs, a read-only bind mount), otherwise by strace's fault
// injection into the system call of that step. Whatever fails, the file and
// the exit status agree: before the rename the old file stays and the status
// is 1; after it, only the directory's sync is left, and its failure leaves
// the new file in place with status 4. The program runs in a private mount
// namespace; the shell records what the directory holds afterwards, before
// the namespace goes away.
struct SaveFault {
  const char* what;
  const char* prepare;  // shell commands that set the settings directory up
  const char* inject;   // strace's options for the failing call; "" runs without strace
  int status;
  const char* error;  // the line on standard error
  bool saved;         // whether the file holds the run's settings afterwards
};

class AutoModeSaveFault : public AutoMode, public ::testing::WithParamInterface<SaveFault> {};

const char kStrace[] = "/usr/bin/strace";

// Whether strace can trace a program here (it needs ptrace); "" when it can.
std::string strace_unusable() {
  if (access(kStrace, X_OK) != 0) return "strace is not installed";
  ProcessOptions probe_options;
  probe_options.argv = {kStrace, "-f", "-qq", "-o", "/dev/null", "/bin/true"};
  ProcessResult probe = run_process(probe_options);
  if (describe(probe) != "exited 0") return "strace cannot trace here: " + probe.err;
  return "";
}

TEST_P(AutoModeSaveFault, TheFileAndTheExitStatusAgree) {
  const SaveFault& fault = GetParam();
  std::string wrapper;
  std::map<std::string, std::string> env;
  if (*fault.inject != '\0') {
    std::string unusable = strace_unusable();
    if (!unusable.empty()) GTEST_SKIP() << unusable;
    // Only the injected calls stop the program; -P's note on the path it
    // resolved is strace's own line on standard error.
    wrapper = std::string(kStrace) + " -f --seccomp-bpf -qq -o /dev/null " + fault.inject + " ";
    // LeakSanitizer stops the world with ptrace, which a traced process cannot.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  }
  write_file(dir.file("seed.conf"), kSeedFile);
  std::string script =
      std::string(fault.prepare) +
      // The inner shell leaves its pid for the stop and becomes the program;
      // timeout ends a program that a failed test left running.
      " && { timeout -k 5 60 " + wrapper +
      "/bin/sh -c 'echo $$ > cli.pid; exec \"$0\" --auto' \"$0\" & wait $!; status=$?;"
      " ls -A tolvo > after.list; cat tolvo/settings.conf > after.conf;"
      " exit $status; }";
  ProcessOptions shell_options = options(huge_name_scenario());
  shell_options.argv = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, TOLVO_CLI};
  shell_options.env.insert(env.begin(), env.end());
  Process shell(shell_options);
  ASSERT_TRUE(shell.wait_for_line(trace_path, "start ", milliseconds(10000)))
      << describe(shell.wait(milliseconds(1000)));
  std::this_thread::sleep_for(milliseconds(500));  // the handler's settings change
  pid_t cli_pid = std::stoi(read_file(dir.file("cli.pid")));
  ASSERT_EQ(kill(cli_pid, SIGTERM), 0);
  ProcessResult result = shell.wait(milliseconds(20000));

  EXPECT_EQ(describe(result), "exited " + std::to_string(fault.status)) << result.err;
  Lines err;
  for (const std::string& line : split_lines(result.err))
    if (line.rfind(std::string(kStrace) + ": ", 0) != 0) err.push_back(line);
  EXPECT_EQ(err, Lines{fault.error});
  std::string after = read_file(dir.file("after.conf"));
  if (fault.saved) {
    EXPECT_NE(after.find("name = \"" + std::string(9000, 'n') + "\";"), std::string::npos)
        << after.substr(0, 200);
  } else {
    EXPECT_EQ(after, kSeedFile);
  }
  EXPECT_EQ(read_file(dir.file("after.list")), "settings.conf\nsettings.conf.lock\n");
  EXPECT_EQ(main_calls(trace_path), expected_calls({"0x1 0x1a"}, 1, 2));
  EXPECT_EQ(trace_violations(trace_path), Lines{});
}

// The calls of a save, in order: the save's open of the directory is the
// first open of "tolvo" (the lock opens its own file); the temporary file's
// lock is the second flock, after the lock file's; the file's sync comes
// before the directory's. A lock file made at the start takes an fchmod and
// a rename of its own, so the cases that count those find one in place.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
const char kSeedAndLock[] =
    "cp seed.conf tolvo/settings.conf && (umask 077 && : > tolvo/settings.conf.lock)";
INSTANTIATE_TEST_SUITE_P(
    Cases, AutoModeSaveFault,
    ::testing::Values(
        SaveFault{"FullDisk",
                  "mount -t tmpfs -o size=8k tmpfs tolvo && cp seed.conf tolvo/settings.conf", "",
                  1,
                  "* Error saving settings file tolvo/settings.conf: cannot write: No space left "
                  "on device",
                  false},
        SaveFault{"ReadOnlyDirectory",
                  "cp seed.conf tolvo/settings.conf && (umask 077 && : > tolvo/settings.conf.lock)"
                  " && mount --bind tolvo tolvo && mount -o remount,bind,ro tolvo",
                  "", 1,
                  "* Error saving settings file tolvo/settings.conf: cannot create a temporary "
                  "file in tolvo: Read-only file system",
                  false},
        SaveFault{"OpenDirectory", "cp seed.conf tolvo/settings.conf",
                  "-P tolvo -e trace=openat -e inject=openat:error=EACCES:when=1", 1,
                  "* Error saving settings file tolvo/settings.conf: cannot open directory tolvo: "
                  "Permission denied",
                  false},
        SaveFault{"LockTemporary", "cp seed.conf tolvo/settings.conf",
                  "-e trace=flock -e inject=flock:error=ENOLCK:when=2", 1,
                  "* Error saving settings file tolvo/settings.conf: cannot lock the temporary "
                  "file in tolvo: No locks available",
                  false},
        SaveFault{"Permissions", kSeedAndLock,
                  "-e trace=fchmod -e inject=fchmod:error=EPERM:when=1", 1,
                  "* Error saving settings file tolvo/settings.conf: cannot set the file's "
                  "permissions: Operation not permitted",
                  false},
        SaveFault{"SyncFile", "cp seed.conf tolvo/settings.conf",
                  "-e trace=fsync -e inject=fsync:error=EIO:when=1", 1,
                  "* Error saving settings file tolvo/settings.conf: cannot sync: Input/output "
                  "error",
                  false},
        SaveFault{"Rename", kSeedAndLock,
                  "-e trace=rename,renameat,renameat2"
                  " -e inject=rename,renameat,renameat2:error=EIO:when=1",
                  1,
                  "* Error saving settings file tolvo/settings.conf: cannot replace the file: "
                  "Input/output error",
                  false},
        // The save's looks at the file by its name, after the two of the
        // start (its identity, and the load's), which look at the open file:
        // through newfstatat, or, under ThreadSanitizer, through fstat.
        SaveFault{"StatFile", "cp seed.conf tolvo/settings.conf",
                  kThreadSanitizer ? "-P tolvo/settings.conf -e trace=newfstatat"
                                     " -e inject=newfstatat:error=EIO:when=1+"
                                   : "-P tolvo/settings.conf -e trace=newfstatat"
                                     " -e inject=newfstatat:error=EIO:when=3+",
                  1,
                  "* Error saving settings file tolvo/settings.conf: cannot stat "
                  "tolvo/settings.conf: Input/output error",
                  false},
        SaveFault{"SyncDirectory", "cp seed.conf tolvo/settings.conf",
                  "-e trace=fsync -e inject=fsync:error=EIO:when=2", 4,
                  "* Settings file tolvo/settings.conf saved, but it may not survive a power "
                  "loss: cannot sync directory tolvo: Input/output error",
                  true}),
    case_name);

}  // namespace
}  // namespace tolvo::test
