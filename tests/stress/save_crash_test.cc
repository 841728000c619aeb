// Crash consistency of the settings file: tolvo-cli --auto is killed with
// SIGKILL at random moments while it saves a large table. Whatever the moment,
// the file must hold exactly the old content or exactly the new one, and a
// later run must neither read nor trip over what the killed save left behind.
// A second run that starts at a random moment of the save must not undo it.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/events.h"
#include "tests/harness/files.h"
#include "tests/harness/process.h"
#include "tests/harness/trace.h"
#include "tests/stress/stress_support.h"

namespace tolvo::test {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

constexpr int kEntries = 3000;
constexpr int kRunsSideBySide = 8;

// A large table as an administrator's file might hold it. Every tenth entry
// has two parameters, so that the save's echo stays small next to the file.
std::string large_settings_file() {
  std::string text = "version = \"2.0\";\ntolvo : {\n  devices = (\n";
  for (int i = 0; i < kEntries; ++i) {
    // The Vekta board's entry is one of them; the run's calibration changes it.
    unsigned id = i == kEntries / 2 ? VEKTA_DEVICE_ID : 0x100000u + static_cast<unsigned>(i);
    char entry[512];
    std::snprintf(
        entry, sizeof entry,
        "    { id = 0x%X; name = \"Board %d\";\n"
        "      calibration = [ %d.25, 0.5, 0.0, -1.75, 1.0, 0.0, 0.0, %d.5 ];\n"
        "      params = ( %s ); }%s\n",
        id, i, i % 97, i % 13,
        i % 10 == 0 ? "{ name = \"gain\"; value = 4; }, { name = \"mode\"; value = 1; }" : "",
        i + 1 < kEntries ? "," : "");
    text += entry;
  }
  return text + "  );\n};\n";
}

// One device runs, and meanwhile the library's handler changes an existing
// entry, adds one and sets a parameter of another: the saved table differs
// from the loaded one.
const char kCalibratingScenario[] = R"cfg(
devices = ( { id = 0x0B8C000E; address = 0x1A; name = "Vekta board"; } );
settings_updates = (
  { after = 10; id = 0x0B8C000E; name = "Vekta board (calibrated)";
    calibration = [ 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0 ];
    params = ( { name = "x.gain"; value = 3; } ); },
  { after = 20; id = 0x7FFF0001; name = "Added during the run"; },
  { after = 30; id = 0x100005; params = ( { name = "gain"; value = 9; } ); }
);
)cfg";

// Only the load and the save: the stop arrives while init is still delayed,
// before the loop is entered, and no device is ever listed.
const char kLoadAndSaveScenario[] = "init_delay_ms = 150;\n";

// Leaves the device time to calibrate: the updates come at most 30 ms after start.
const milliseconds kRunBeforeStop{300};

// The CLOCK_MONOTONIC stamp of the first trace line starting with `prefix`, in
// microseconds; -1 when there is none.
long long stamp_us(const Lines& trace, const std::string& prefix) {
  Lines found = lines_with_prefix(trace, prefix);
  if (found.empty()) return -1;
  return clock_stamp_us(found.front());
}

// The names in the settings file's directory other than the file and its lock.
Lines strays(const std::string& directory) {
  Lines names;
  // The lock file belongs there, and stays from run to run.
  for (const std::string& name : list_dir(directory))
    if (name != "settings.conf" && name != "settings.conf.lock") names.push_back(name);
  return names;
}

// One working directory with its scenario, trace and settings file.
struct Workspace {
  ProgramCase cli{TOLVO_CLI};
  const TestDir& dir = cli.dir();
  std::string settings = dir.file("tolvo/settings.conf");
  std::string trace = cli.trace_path();

  Workspace() { cli.clock_trace(); }

  ProcessOptions auto_mode(const std::string& scenario) {
    cli.scenario(scenario);
    std::filesystem::remove(trace);
    return cli.options({"--auto"});
  }

  // A run that loads the file and saves it back unchanged.
  ProcessResult load_and_save() {
    return run_process(auto_mode(kLoadAndSaveScenario),
                       {{SIGTERM, milliseconds(0), "init", trace}});
  }

  // Writes the large table as the program itself writes it, so that a run
  // which loads it and changes nothing writes it back byte for byte; returns
  // that content, "" when the run failed.
  std::string write_large_settings() {
    write_file(settings, large_settings_file());
    ProcessResult normalised = load_and_save();
    const bool saved = normalised.exited && normalised.exit_status == 0;
    EXPECT_TRUE(saved) << describe(normalised) << normalised.err;
    return saved ? read_file(settings) : "";
  }

  // A run that calibrates the device and saves.
  ProcessResult calibrate() {
    return run_process(auto_mode(kCalibratingScenario),
                       {{SIGTERM, kRunBeforeStop, "start", trace}});
  }

  // The same, killed `fraction` of the way into the save as this run's own
  // load predicts it: the save takes `save_per_load` times as long as the
  // load. Both scale with the table and with how busy the machine is at the
  // moment, which a figure measured in other runs would not follow.
  ProcessResult calibrate_and_kill(double fraction, double save_per_load, milliseconds* kill) {
    Process process(auto_mode(kCalibratingScenario));
    std::vector<SignalPlan> plans = {{SIGTERM, kRunBeforeStop, "start", trace}};
    if (process.wait_for_line(trace, "set_input_handler", milliseconds(20000))) {
      Lines so_far = read_lines(trace);
      long long load_us = stamp_us(so_far, "set_input_handler") - stamp_us(so_far, "init");
      *kill = milliseconds(
          static_cast<long long>(fraction * save_per_load * static_cast<double>(load_us)) / 1000);
      plans.push_back({SIGKILL, *kill, "get_settings", trace});
    }
    return process.wait(milliseconds(20000), plans);
  }
};

// What one save, killed or not, left, and how a later run coped with it.
struct SaveOutcome {
  std::optional<milliseconds> kill;  // how far into the save SIGKILL came
  ProcessResult saving;
  Lines violations;
  long long load_us = -1;   // from init to set_input_handler: the settings load
  long long save_us = -1;   // from get_settings to ~InputHandler: the save
  std::string content;      // the settings file after the save
  std::string parse_error;  // of that content
  Lines strays_after_save;
  ProcessResult later;  // a run that loads and saves the file again
  std::string content_after_later;
  Lines strays_after_later;
};

// Kills the save `fraction` of the way in when that is set.
SaveOutcome calibrate_and_save(const std::string& old_content, std::optional<double> fraction,
                               double save_per_load) {
  Workspace space;
  write_file(space.settings, old_content);
  SaveOutcome outcome;
  if (fraction) {
    milliseconds kill{-1};
    outcome.saving = space.calibrate_and_kill(*fraction, save_per_load, &kill);
    if (kill.count() >= 0) outcome.kill = kill;
  } else {
    outcome.saving = space.calibrate();
  }
  Lines trace = read_lines(space.trace);
  outcome.violations = lines_with_prefix(trace, "violation");
  long long init = stamp_us(trace, "init");
  long long loaded = stamp_us(trace, "set_input_handler");
  long long began = stamp_us(trace, "get_settings");
  long long ended = stamp_us(trace, "~InputHandler");
  if (init >= 0 && loaded > init) outcome.load_us = loaded - init;
  if (began >= 0 && ended > began) outcome.save_us = ended - began;
  outcome.content = read_file(space.settings);
  outcome.parse_error = libconfig_parse_error(space.settings);
  outcome.strays_after_save = strays(space.dir.file("tolvo"));
  outcome.later = space.load_and_save();
  outcome.content_after_later = read_file(space.settings);
  outcome.strays_after_later = strays(space.dir.file("tolvo"));
  return outcome;
}

// Runs side by side, one per kill fraction; all have ended when this returns,
// since gtest records results on the test's own thread only.
std::vector<SaveOutcome> saves_side_by_side(const std::string& old_content,
                                            const std::vector<std::optional<double>>& fractions,
                                            double save_per_load) {
  std::vector<std::future<SaveOutcome>> runs;
  runs.reserve(fractions.size());
  for (const auto& fraction : fractions)
    runs.push_back(
        std::async(std::launch::async, calibrate_and_save, old_content, fraction, save_per_load));
  std::vector<SaveOutcome> outcomes;
  outcomes.reserve(runs.size());
  for (auto& run : runs) outcomes.push_back(run.get());
  return outcomes;
}

// A later run reads the settings file alone, saves it back unchanged without
// failing, and adds no stray files of its own.
void expect_later_run_unharmed(const SaveOutcome& outcome) {
  EXPECT_TRUE(outcome.later.exited && outcome.later.exit_status == 0) << describe(outcome.later);
  EXPECT_EQ(outcome.later.err, "");
  EXPECT_EQ(outcome.content_after_later, outcome.content);
  EXPECT_LE(outcome.strays_after_later.size(), outcome.strays_after_save.size())
      << "after the save: " << join(outcome.strays_after_save, " ")
      << "; after a later run: " << join(outcome.strays_after_later, " ");
}

class StressSaveCrash : public ::testing::TestWithParam<int> {};

TEST_P(StressSaveCrash, FileHoldsOldOrNewContentAfterSigkill) {
  const uint64_t seed = stress_seed();
  SCOPED_TRACE(seed_note(seed, "the delays"));
  std::mt19937_64 random(seed);

  Workspace reference;
  const std::string old_content = reference.write_large_settings();
  ASSERT_NE(old_content, "");
  ASSERT_EQ(libconfig_parse_error(reference.settings), "");

  // The new content: what completed calibrating runs write, side by side as
  // the killed ones will run. Their traces tell how long a save takes next to
  // the load of the same table.
  std::vector<SaveOutcome> completed =
      saves_side_by_side(old_content, std::vector<std::optional<double>>(kRunsSideBySide), 0);
  const std::string new_content = completed.front().content;
  std::vector<double> save_per_load;
  for (const SaveOutcome& outcome : completed) {
    ASSERT_TRUE(outcome.saving.exited && outcome.saving.exit_status == 0)
        << describe(outcome.saving) << outcome.saving.err;
    ASSERT_EQ(outcome.violations, Lines{});
    ASSERT_EQ(outcome.parse_error, "");
    ASSERT_EQ(outcome.content, new_content) << "completed runs saved different tables";
    ASSERT_EQ(outcome.strays_after_save, Lines{}) << "a completed save left files behind";
    expect_later_run_unharmed(outcome);
    ASSERT_GT(outcome.load_us, 0);
    ASSERT_GT(outcome.save_us, 0);
    save_per_load.push_back(static_cast<double>(outcome.save_us) /
                            static_cast<double>(outcome.load_us));
  }
  ASSERT_NE(new_content, old_content) << "the calibration changed nothing";
  // The median: one run slowed down by the machine's other work must not
  // stretch every delay.
  std::sort(save_per_load.begin(), save_per_load.end());
  const double ratio = save_per_load[save_per_load.size() / 2];

  // Half of the kills within the expected save, half up to twice as far, so
  // that they land before, inside and after the rename. A round whose kills
  // all came after the end (a loaded machine that ran the saves faster than
  // the calibration did) is followed by one that kills twice as early.
  std::vector<SaveOutcome> killed;
  int interrupted = 0;
  double reach = 1;
  for (int round = 0; round < 3 && interrupted == 0; ++round, reach /= 2) {
    std::vector<std::optional<double>> fractions;
    for (int i = 0; i < kRunsSideBySide; ++i) {
      const double most = reach * (i % 2 == 0 ? 1 : 2);
      fractions.push_back(std::uniform_real_distribution<double>(0, most)(random));
    }
    for (SaveOutcome& outcome : saves_side_by_side(old_content, fractions, ratio)) {
      if (!outcome.saving.exited) ++interrupted;
      killed.push_back(std::move(outcome));
    }
  }

  int kept_old = 0, got_new = 0;
  Lines leftovers;
  for (const SaveOutcome& outcome : killed) {
    SCOPED_TRACE("SIGKILL " + (outcome.kill ? std::to_string(outcome.kill->count()) : "?") +
                 " ms into the save; " + describe(outcome.saving));
    EXPECT_EQ(outcome.violations, Lines{});
    EXPECT_EQ(outcome.parse_error, "");
    bool is_old = outcome.content == old_content;
    bool is_new = outcome.content == new_content;
    EXPECT_TRUE(is_old || is_new) << "the file holds neither the old nor the new content ("
                                  << outcome.content.size() << " bytes)";
    kept_old += is_old;
    got_new += is_new;
    for (const std::string& name : outcome.strays_after_save) leftovers.push_back(name);
    expect_later_run_unharmed(outcome);
  }
  // Kills that all came after the program had ended would prove nothing.
  EXPECT_GT(interrupted, 0) << "no kill landed while the program ran";
  std::cout << "seed " << seed << ": a save takes " << ratio << " times the load; " << interrupted
            << " of " << killed.size() << " runs killed; old content kept " << kept_old
            << ", new content " << got_new << "; left behind by killed saves: "
            << (leftovers.empty() ? "nothing" : join(leftovers, " ")) << std::endl;
}

// What a save killed between creating its temporary file and the rename
// leaves: a partly written file beside the settings file. A later run must
// read the settings file alone, save without tripping over it, and remove it;
// a file that merely looks alike stays.
TEST(StressStrayTemporary, IsNeitherReadNorInTheWay) {
  Workspace space;
  const std::string saved = space.write_large_settings();
  ASSERT_NE(saved, "");
  write_file(space.settings + ".tmp-Xy12Zq", saved.substr(0, saved.size() / 2));
  write_file(space.settings + ".backup", "kept");

  ProcessResult later = space.load_and_save();
  EXPECT_TRUE(later.exited && later.exit_status == 0) << describe(later);
  EXPECT_EQ(later.err, "");
  EXPECT_EQ(count_lines(split_lines(later.out), "name:"), kEntries);
  EXPECT_EQ(read_file(space.settings), saved);
  EXPECT_EQ(strays(space.dir.file("tolvo")), Lines{"settings.conf.backup"});
}

INSTANTIATE_TEST_SUITE_P(Seeds, StressSaveCrash, ::testing::Range(0, 4));

// A calibrating run, and a second run on the same file that starts `delay`
// after the first one's save began and stops at once, so that it loads and
// saves right then.
struct SecondRunOutcome {
  milliseconds delay{0};
  ProcessResult first;
  pid_t first_pid = -1;
  ProcessResult second;
  Lines second_trace;
  Lines violations;
  std::string content;
};

SecondRunOutcome calibrate_beside_a_second_run(const std::string& old_content, milliseconds delay) {
  Workspace space;
  write_file(space.settings, old_content);
  SecondRunOutcome outcome;
  outcome.delay = delay;
  Process first(space.auto_mode(kCalibratingScenario));
  outcome.first_pid = first.pid();
  if (first.wait_for_line(space.trace, "start", milliseconds(20000))) {
    std::this_thread::sleep_for(kRunBeforeStop);
    first.send_signal(SIGTERM);
  }
  if (first.wait_for_line(space.trace, "get_settings", milliseconds(20000))) {
    std::this_thread::sleep_for(delay);
    std::string second_trace = space.dir.file("second.trace");
    write_file(space.dir.file("second.cfg"), "");
    // Beside the first in its directory, with a scenario and a trace of its own.
    ProcessOptions second = space.cli.options({"--auto"});
    second.env = {{"TOLVO_SIM_SCENARIO", space.dir.file("second.cfg")},
                  {"TOLVO_SIM_TRACE", second_trace}};
    outcome.second = run_process(second, {{SIGTERM, milliseconds(0), "init", second_trace}});
    outcome.second_trace = strip_clocks(read_lines(second_trace));
  }
  outcome.first = first.wait(milliseconds(20000));
  outcome.violations = lines_with_prefix(read_lines(space.trace), "violation");
  for (const std::string& line : lines_with_prefix(outcome.second_trace, "violation"))
    outcome.violations.push_back(line);
  outcome.content = read_file(space.settings);
  return outcome;
}

class StressSecondRun : public ::testing::TestWithParam<int> {};

// Without a lock, a second run that loaded the old file before the first
// one's rename would save the old table over the new one. With it, the second
// run is refused while the first holds the file, and once the first has saved
// it loads the new table and saves it back unchanged.
TEST_P(StressSecondRun, DuringTheSaveLosesNoChange) {
  const uint64_t seed = stress_seed();
  SCOPED_TRACE(seed_note(seed, "the delays"));
  std::mt19937_64 random(seed);

  Workspace reference;
  const std::string old_content = reference.write_large_settings();
  ASSERT_NE(old_content, "");
  SaveOutcome alone = calibrate_and_save(old_content, std::nullopt, 0);
  ASSERT_TRUE(alone.saving.exited && alone.saving.exit_status == 0) << describe(alone.saving);
  ASSERT_GT(alone.save_us, 0);
  const std::string new_content = alone.content;
  ASSERT_NE(new_content, old_content) << "the calibration changed nothing";

  std::vector<std::future<SecondRunOutcome>> runs;
  for (int i = 0; i < kRunsSideBySide; ++i) {
    milliseconds delay(std::uniform_int_distribution<long long>(0, alone.save_us / 1000)(random));
    runs.push_back(
        std::async(std::launch::async, calibrate_beside_a_second_run, old_content, delay));
  }
  int refused = 0;
  for (auto& run : runs) {
    SecondRunOutcome outcome = run.get();
    SCOPED_TRACE("second run " + std::to_string(outcome.delay.count()) +
                 " ms into the save: " + describe(outcome.second));
    EXPECT_EQ(describe(outcome.first), "exited 0") << outcome.first.err;
    EXPECT_EQ(outcome.violations, Lines{});
    EXPECT_TRUE(outcome.content == new_content)
        << "the file does not hold the first run's table (" << outcome.content.size() << " bytes, "
        << (outcome.content == old_content ? "the old table" : "neither") << ")";
    if (describe(outcome.second) == "exited 3") {
      ++refused;
      EXPECT_EQ(outcome.second.err,
                "* Error locking settings file tolvo/settings.conf: in use by process " +
                    std::to_string(outcome.first_pid) + "\n");
      EXPECT_EQ(outcome.second_trace, (Lines{"init", "shutdown", "~Core"}));
    } else {
      EXPECT_EQ(describe(outcome.second), "exited 0") << outcome.second.err;
      EXPECT_EQ(outcome.second.err, "");
    }
  }
  std::cout << "seed " << seed << ": a save takes " << alone.save_us / 1000 << " ms; " << refused
            << " of " << kRunsSideBySide << " second runs refused, the others came after the save"
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Seeds, StressSecondRun, ::testing::Range(0, 2));

}  // namespace
}  // namespace tolvo::test
