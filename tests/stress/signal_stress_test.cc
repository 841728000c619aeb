// Randomized stress of tolvo-cli: storms of SIGINT, SIGTERM and SIGABRT at
// random moments in every state of --auto and of --run, while devices appear,
// vanish, report status 0 and have their address taken over by another id.
// Whatever happens, the program ends with status 0, closes every start with a
// stop of the same pair, never runs two devices at once and breaks none of the
// library's rules.
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <random>
#include <sstream>
#include <string>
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
using Random = std::mt19937_64;

// How long a generated presence timeline runs; later the devices stay as the
// last step left them.
constexpr int kTimelineMs = 5000;
// Ends a run whose planned signals never came (their trace line never appeared).
constexpr milliseconds kBackstop{6000};

int uniform(Random& random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}

bool chance(Random& random, double p) { return std::bernoulli_distribution(p)(random); }

// Where a run's first signal is aimed.
enum class Target { before_loop, waiting, supervising, stopping, update_devices, save, run };
const Target kTargets[] = {Target::before_loop, Target::waiting,        Target::supervising,
                           Target::stopping,    Target::update_devices, Target::save,
                           Target::run};

const char* name_of(Target target) {
  switch (target) {
    case Target::before_loop:
      return "--auto, stop before the loop";
    case Target::waiting:
      return "--auto, stop while waiting for a device";
    case Target::supervising:
      return "--auto, stop while supervising";
    case Target::stopping:
      return "--auto, stop in the pause after a device stopped";
    case Target::update_devices:
      return "--auto, stop inside update_devices";
    case Target::save:
      return "--auto, storm during the save";
    case Target::run:
      return "--run";
  }
  return "";
}

struct Device {
  unsigned id;
  unsigned address;
  std::string presence;  // the scenario's presence list, empty for always present
  bool streams;          // delivers pointer motion until stopped
};

// Random presence steps from `first_at` on: listed, listed with status 0, absent.
std::vector<std::string> random_steps(Random& random, int first_at) {
  std::vector<std::string> steps;
  for (int at = first_at; at < kTimelineMs; at += uniform(random, 150, 1200)) {
    int kind = uniform(random, 0, 9);
    const char* step = kind < 5 ? "status = 1;" : kind < 7 ? "status = 0;" : "absent = true;";
    steps.push_back("{ at = " + std::to_string(at) + "; " + step + " }");
  }
  return steps;
}

struct StormRun {
  Target target;
  std::string scenario;
  Lines args;
  std::vector<SignalPlan> signals;  // trace paths are filled in per run
  std::string description;          // for failure messages
};

// One to three devices drawn from two ids and two addresses, so that an
// address often comes back with another id. Flapping timelines for most.
std::vector<Device> random_devices(Random& random, Target target) {
  const unsigned ids[] = {VEKTA_DEVICE_ID, 0x0B8C0001};
  const unsigned addresses[] = {0x1A, 0x2B};
  std::vector<Device> devices;
  int count = uniform(random, 1, 3);
  for (int i = 0; i < count; ++i) {
    Device device{ids[uniform(random, 0, 1)], addresses[uniform(random, 0, 1)], "",
                  chance(random, 0.6)};
    bool taken = std::any_of(devices.begin(), devices.end(), [&](const Device& other) {
      return other.id == device.id && other.address == device.address;
    });
    if (taken) continue;
    if (target == Target::waiting) {
      // Nothing is listed until well after the stop.
      device.presence = join(random_steps(random, 2500), ", ");
    } else if (i == 0) {
      // Listed from the start, so that a device runs early, and gone at a
      // random moment: early when a stop is to be aimed at.
      int gone =
          target == Target::stopping ? uniform(random, 300, 900) : uniform(random, 300, 3000);
      std::vector<std::string> steps = {
          "{ at = 0; status = 1; }", "{ at = " + std::to_string(gone) + "; " +
                                         (chance(random, 0.5) ? "absent = true;" : "status = 0;") +
                                         " }"};
      for (const std::string& step : random_steps(random, gone + uniform(random, 200, 1200)))
        steps.push_back(step);
      device.presence = join(steps, ", ");
    } else if (chance(random, 0.75)) {
      device.presence = join(random_steps(random, uniform(random, 0, 300)), ", ");
    }
    devices.push_back(device);
  }
  return devices;
}

std::string scenario_text(const std::vector<Device>& devices, int init_delay, int update_delay,
                          int motion_interval_us) {
  std::ostringstream text;
  text << "init_delay_ms = " << init_delay << ";\nupdate_devices_delay_ms = " << update_delay
       << ";\ndevices = (\n";
  for (size_t i = 0; i < devices.size(); ++i) {
    const Device& d = devices[i];
    text << std::hex << "  { id = 0x" << d.id << "; address = 0x" << d.address << std::dec
         << "; name = \"Device " << i << "\";";
    if (!d.presence.empty()) text << "\n    presence = ( " << d.presence << " );";
    if (d.streams)
      text << "\n    motion = { count = 0; interval_us = " << motion_interval_us << "; };";
    text << " }" << (i + 1 < devices.size() ? "," : "") << "\n";
  }
  // The handler's table changes while a device runs, so the save has work to do.
  text << ");\nsettings_updates = ( { after = 50; id = 0x0B8C000E; params = ( { name = \"x.gain\"; "
          "value = 3; } ); } );\n";
  return text.str();
}

int random_stop_signal(Random& random) {
  const int signals[] = {SIGINT, SIGTERM, SIGABRT};
  return signals[uniform(random, 0, 2)];
}

// A plan without its signal yet; the trace path is set per run.
SignalPlan after_line(const std::string& line, int delay_ms) {
  return {0, milliseconds(delay_ms), line, "", 1};
}

StormRun random_run(Random& random, Target target) {
  StormRun run{target, "", {"--auto"}, {}, ""};
  std::vector<Device> devices = random_devices(random, target);
  int init_delay = target == Target::before_loop ? uniform(random, 200, 400) : 0;
  int update_delay = target == Target::update_devices ? uniform(random, 100, 300)
                     : chance(random, 0.3)            ? uniform(random, 1, 50)
                                                      : 0;
  run.scenario = scenario_text(devices, init_delay, update_delay, uniform(random, 200, 5000));

  // The first signal, aimed at the target state.
  SignalPlan first;
  switch (target) {
    case Target::before_loop:
      first = after_line("init", uniform(random, 0, init_delay - 50));
      break;
    case Target::waiting:
      first = after_line("update_devices", uniform(random, 0, 1500));
      break;
    case Target::supervising:
      first = after_line("start", uniform(random, 0, 2500));
      break;
    case Target::stopping:
      first = after_line("stop", uniform(random, 0, 900));
      break;
    case Target::update_devices:
      // The update_devices line is traced when the call returns; the call itself
      // follows right after set_settings (Waiting) or start (Supervising).
      first = after_line(chance(random, 0.5) ? "set_settings" : "start",
                         uniform(random, 0, update_delay - 20));
      break;
    case Target::save:
      first = after_line("start", uniform(random, 100, 1500));
      break;
    case Target::run:
      first = after_line(chance(random, 0.5) ? "init" : "start", uniform(random, 0, 1500));
      break;
  }
  first.signo = random_stop_signal(random);
  run.signals.push_back(first);
  // The rest of the storm follows the first, in whichever state that one led to.
  for (int i = uniform(random, 0, 3); i > 0; --i) {
    SignalPlan next = first;
    next.signo = random_stop_signal(random);
    next.delay += milliseconds(uniform(random, 0, 2500));
    run.signals.push_back(next);
  }
  // And a burst while the settings are saved.
  for (int i = target == Target::save ? uniform(random, 2, 5) : uniform(random, 0, 1); i > 0; --i) {
    SignalPlan burst = after_line("get_settings", uniform(random, 0, 20));
    burst.signo = random_stop_signal(random);
    run.signals.push_back(burst);
  }
  SignalPlan backstop = after_line("init", static_cast<int>(kBackstop.count()));
  backstop.signo = SIGTERM;
  run.signals.push_back(backstop);

  if (target == Target::run) {
    // --run ignores presence; sometimes it asks for an address nobody has.
    std::ostringstream address;
    address << std::hex << (chance(random, 0.8) ? devices.front().address : 0x3C);
    run.args = {"--run", address.str()};
  }

  std::ostringstream description;
  description << name_of(target) << "\nscenario:\n" << run.scenario << "signals:";
  for (const SignalPlan& plan : run.signals)
    description << " " << strsignal(plan.signo) << " " << plan.delay.count() << " ms after "
                << plan.trace_line << " #" << plan.occurrence << ";";
  run.description = description.str();
  return run;
}

struct Outcome {
  ProcessResult result;
  Lines trace;
  std::string settings_error;  // of the settings file after the run
};

Outcome execute(StormRun run) {
  ProgramCase cli(TOLVO_CLI);
  cli.scenario(run.scenario);
  // A settings file from an earlier run, as an installed system has one.
  write_file(cli.dir().file("tolvo/settings.conf"),
             "version = \"2.0\";\ntolvo : { devices = ( { id = 0xB8C000E; name = \"Vekta board\"; "
             "calibration = [ 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0 ]; params = ( ); } ); };\n");
  for (SignalPlan& plan : run.signals) plan.trace_path = cli.trace_path();
  Outcome outcome;
  outcome.result = cli.run(run.args, run.signals, milliseconds(30000));
  outcome.trace = read_lines(cli.trace_path());
  outcome.settings_error = libconfig_parse_error(cli.dir().file("tolvo/settings.conf"));
  return outcome;
}

std::string numbered(const Lines& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += std::to_string(i + 1) + ": " + lines[i] + "\n";
  return text;
}

class StressSignalStorm : public ::testing::TestWithParam<int> {};

// One run per target state, side by side; each with its own random scenario
// and storm.
TEST_P(StressSignalStorm, EndsCleanlyWhateverTheMoment) {
  const uint64_t seed = stress_seed();
  SCOPED_TRACE(seed_note(seed, "the scenarios and signal plans"));
  Random random(seed);
  std::vector<StormRun> runs;
  runs.reserve(std::size(kTargets));
  for (Target target : kTargets) runs.push_back(random_run(random, target));
  std::vector<std::future<Outcome>> outcomes;
  outcomes.reserve(runs.size());
  for (const StormRun& run : runs) outcomes.push_back(std::async(std::launch::async, execute, run));
  // Every run ends before the first check: gtest records results on this thread only.
  std::vector<Outcome> ended;
  ended.reserve(outcomes.size());
  for (auto& outcome : outcomes) ended.push_back(outcome.get());

  for (size_t i = 0; i < runs.size(); ++i) {
    const Outcome& outcome = ended[i];
    SCOPED_TRACE(runs[i].description + "\ntrace:\n" + numbered(outcome.trace));
    const ProcessResult& result = outcome.result;
    EXPECT_TRUE(result.exited && result.exit_status == 0 && !result.timed_out)
        << describe(result) << "\n"
        << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(lines_with_prefix(outcome.trace, "violation"), Lines{});
    EXPECT_EQ(device_run_problems(outcome.trace), Lines{});
    // It got to the orderly end: the core shut down and deleted.
    EXPECT_EQ(count_lines(outcome.trace, "shutdown"), 1);
    EXPECT_EQ(count_lines(outcome.trace, "~Core"), 1);
    // Saved whole, whatever the storm; --run leaves the file as it was.
    EXPECT_EQ(outcome.settings_error, "");
    if (runs[i].target != Target::run) {
      EXPECT_EQ(count_lines(outcome.trace, "get_settings"), 1);
      EXPECT_EQ(count_lines(outcome.trace, "~InputHandler"), 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, StressSignalStorm, ::testing::Range(0, 6));

}  // namespace
}  // namespace tolvo::test
