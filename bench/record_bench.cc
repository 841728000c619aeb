// How well tolvo-record keeps up with the fastest device the simulator has
// (interval_us = 0: the next event as soon as the handler returns), against a
// handler that does nothing: at least 0.75 of its events per second where it
// may run on two CPUs or more (on one, the writer takes its time from the
// device's, and the benchmark says that it cannot judge). The handler never
// waits for the writer, so the device runs at its own pace and the events
// that the writer cannot keep up with are counted as lost (the recording's
// status is then 1). And its memory stays flat: resident memory after ten
// million events is within 2 MiB of what it is after a thousand. Exits
// non-zero when either misses.
//
// The throughput runs in-process, the recording exactly as the program does
// it; the events per second come from the simulator's idle line (events
// delivered, and the time from start to the return of the last handler call).
// The memory is the real program's, read from /proc while it still runs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/pairs.h"
#include "driver/tolvo.h"
#include "record/record.h"
#include "tests/harness/files.h"
#include "tests/harness/process.h"
#include "tests/harness/trace.h"

namespace {

using namespace std::chrono_literals;
using tolvo::test::TestDir;

constexpr int kEvents = 1000000;

class DoNothing final : public tolvo::input::BaseInputHandler {
 public:
  void on_input_event(tolvo::input_event /*event*/) override {}
  void hook_1() override {}
  void hook_2() override {}
  void hook_3() override {}
};

std::string stream_scenario(long long count) {
  return "devices = ( { id = 0x0B8C0001; address = 0x2B; name = \"Panel\";\n"
         "  motion = { count = " +
         std::to_string(count) + "; interval_us = 0; }; } );\n";
}

// Waits for the trace's idle line; its events per second.
double idle_rate(const std::string& trace) {
  for (int i = 0; i < 6000; ++i) {
    for (const std::string& line :
         tolvo::test::lines_with_prefix(tolvo::test::read_lines(trace), "idle")) {
      long long delivered = 0, elapsed_us = 0;
      const char* counts = std::strstr(line.c_str(), "delivered=");
      if (counts != nullptr &&
          std::sscanf(counts, "delivered=%lld elapsed_us=%lld", &delivered, &elapsed_us) == 2 &&
          elapsed_us > 0)
        return static_cast<double>(delivered) / (static_cast<double>(elapsed_us) / 1e6);
    }
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("no idle line in " + trace);
}

void use_simulator(const TestDir& dir, const std::string& trace) {
  tolvo::test::write_file(dir.file("scenario.cfg"), stream_scenario(kEvents));
  std::remove(trace.c_str());
  setenv("TOLVO_SIM_SCENARIO", dir.file("scenario.cfg").c_str(), 1);
  setenv("TOLVO_SIM_TRACE", trace.c_str(), 1);
}

double do_nothing_rate(const TestDir& dir) {
  const std::string trace = dir.file("trace-baseline");
  use_simulator(dir, trace);
  DoNothing handler;
  auto* core = new tolvo::Core();
  core->init();
  core->set_input_handler(&handler);
  core->start(0x0B8C0001, 0x2B);
  const double rate = idle_rate(trace);
  core->stop(0x0B8C0001, 0x2B);
  core->set_input_handler(nullptr);
  core->shutdown();
  delete core;
  return rate;
}

double recorder_rate(const TestDir& dir) {
  const std::string trace = dir.file("trace-recorder");
  use_simulator(dir, trace);
  tolvo::record::Options options;
  options.address = 0x2b;
  options.file = dir.file("recording");
  std::atomic<bool> stop{false};
  int status = -1;
  std::thread recording([&] { status = tolvo::record::record_device(options, stop); });
  double rate = 0;
  try {
    rate = idle_rate(trace);
  } catch (...) {
    stop = true;
    recording.join();
    throw;
  }
  stop = true;
  recording.join();
  std::remove(options.file.c_str());
  // 1: complete but for the events that found the recorder's buffer full,
  // which a stream this fast makes.
  if (status != 0 && status != 1) throw std::runtime_error("the recording failed");
  return rate;
}

// Resident memory of the program, in KiB, once `events` events have come.
long resident_kib_after(const TestDir& dir, long long events) {
  const std::string trace = dir.file("trace-memory-" + std::to_string(events));
  tolvo::test::write_file(dir.file("memory.cfg"), stream_scenario(events));
  tolvo::test::Process recorder(
      {{TOLVO_RECORD, "2b", dir.file("memory-recording")},
       {{"TOLVO_SIM_SCENARIO", dir.file("memory.cfg")}, {"TOLVO_SIM_TRACE", trace}},
       dir.path()});
  const bool idle = recorder.wait_for_line(trace, "idle", 600s);
  long kib = -1;
  for (const std::string& line :
       tolvo::test::read_lines("/proc/" + std::to_string(recorder.pid()) + "/status"))
    if (line.rfind("VmRSS:", 0) == 0) kib = std::stol(line.substr(6));
  recorder.send_signal(SIGTERM);
  tolvo::test::ProcessResult result = recorder.wait(120s);
  std::remove(dir.file("memory-recording").c_str());
  if (!idle || kib < 0 || !result.exited || result.exit_status > 1)
    throw std::runtime_error("the recording for the memory figure failed: " +
                             tolvo::test::describe(result) + " " + result.err);
  return kib;
}

// The machine is shared, and another's build slows either side at random:
// each pair runs the two sides one right after the other (which goes first
// changes every pair), so that both meet the same load, and the figure is the
// median of the pairs' fractions.
constexpr int kPairs = 31;
tolvo::bench::Spread fractions_spread;
double median_recorder = 0, median_baseline = 0;

void BM_RecorderAgainstDoNothing(benchmark::State& state) {
  TestDir dir;
  std::vector<double> fractions, recorder_rates, baseline_rates;
  while (state.KeepRunning()) {
    for (int i = 0; i < kPairs; ++i) {
      double recorder = 0, baseline = 0;
      if (i % 2 == 0) {
        recorder = recorder_rate(dir);
        baseline = do_nothing_rate(dir);
      } else {
        baseline = do_nothing_rate(dir);
        recorder = recorder_rate(dir);
      }
      fractions.push_back(recorder / baseline);
      recorder_rates.push_back(recorder);
      baseline_rates.push_back(baseline);
    }
    fractions_spread = tolvo::bench::spread_of(fractions);
    median_recorder = tolvo::bench::spread_of(recorder_rates).median;
    median_baseline = tolvo::bench::spread_of(baseline_rates).median;
    state.SetIterationTime(kEvents / median_recorder);
  }
  state.counters["recorder_events_per_s"] = median_recorder;
  state.counters["do_nothing_events_per_s"] = median_baseline;
  state.counters["fraction"] = fractions_spread.median;
}
BENCHMARK(BM_RecorderAgainstDoNothing)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

long memory_small_kib = 0, memory_large_kib = 0;

void BM_ResidentMemory(benchmark::State& state) {
  TestDir dir;
  while (state.KeepRunning()) {
    memory_small_kib = resident_kib_after(dir, 1000);
    memory_large_kib = resident_kib_after(dir, 10000000);
  }
  state.counters["rss_kib_after_1k"] = static_cast<double>(memory_small_kib);
  state.counters["rss_kib_after_10m"] = static_cast<double>(memory_large_kib);
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int status = 0;
  if (fractions_spread.median > 0) {
    const double fraction = fractions_spread.median;
    const int cpus = tolvo::bench::usable_cpus();
    std::printf(
        "recorder throughput as a fraction of a do-nothing handler's: %s, usable CPUs: %d\n",
        tolvo::bench::describe(fractions_spread).c_str(), cpus);
    // Time per event against the do-nothing handler's, for the summary.
    std::printf("record ratio: %.3f (at most %.3f)\n", 1.0 / fraction, 1.0 / 0.75);
    if (cpus < 2) {
      std::printf(
          "cannot judge the throughput on one CPU: the recorder's writer and the "
          "device's thread take turns on it\n");
    } else if (fraction < 0.75) {
      std::printf("missed: recorder throughput fraction %.3f is below 0.75\n", fraction);
      status = 1;
    }
  }
  if (memory_small_kib > 0) {
    const long growth = memory_large_kib - memory_small_kib;
    std::printf(
        "resident memory after 1000 events: %ld KiB, after 10000000: %ld KiB (%+ld KiB, "
        "at most +2048)\n",
        memory_small_kib, memory_large_kib, growth);
    std::printf("record memory ratio: %.3f\n",
                static_cast<double>(memory_large_kib) / static_cast<double>(memory_small_kib));
    if (growth > 2048) {
      std::printf("missed: resident memory grew by %ld KiB, more than 2048\n", growth);
      status = 1;
    }
  }
  return status;
}
