// The settings store against the least work its rules leave, for a file of
// 1,000 device types with 16 parameters each and standard output redirected to
// a file. The baselines below do only what any loader or saver must: parse,
// walk into the table and print each line flushed; or build the libconfig
// tree, print each line flushed, write a temporary file, sync it, rename it
// and sync the directory. The store may take at most kRatioLimit times as
// long; the ratios are printed last ("load ratio: 1.07 (at most 1.50)"), and the
// benchmark exits 1 with a "missed: " line for each one that misses.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <iostream>
#include <libconfig.h++>
#include <map>
#include <stdexcept>
#include <string>

#include "settings/device_settings.h"
#include "settings/settings_file.h"

namespace {

using libconfig::Setting;

constexpr int kDevices = 1000;
constexpr int kParams = 16;
constexpr double kRatioLimit = 1.5;

struct Scratch {
  std::string dir;
  std::string input;  // the file that the loads read
  std::string stdout_path;
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

tolvo::DeviceSettingsMap make_table() {
  tolvo::DeviceSettingsMap table;
  for (uint32_t device = 0; device < kDevices; ++device) {
    uint32_t id = 0x0B8C0000u + device * 7919u;  // spread, some with the top bit set
    if (device % 5 == 0) id |= 0x80000000u;
    tolvo::input::DeviceSettingsEntry& entry = table[id];
    entry.id = id;
    entry.name = "Device type " + std::to_string(device);
    for (size_t k = 0; k < entry.calibration.size(); ++k) {
      entry.calibration[k] = static_cast<float>(device) * 0.25f + static_cast<float>(k);
    }
    for (uint32_t param = 0; param < kParams; ++param) {
      entry.params["device.parameter." + std::to_string(param)] = device * 1000u + param;
    }
  }
  return table;
}

// Empties the table and standard output's file, outside the timed region.
void reset(benchmark::State& state) {
  state.PauseTiming();
  tolvo::device_settings.clear();
  std::cout.flush();
  if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) {
    state.SkipWithError("cannot truncate standard output's file");
  }
  state.ResumeTiming();
}

// One write and one flush per line: the least that each flushed line costs.
void print_line(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

// The plain reader: no checks beyond what libconfig does itself.
void baseline_load(const std::string& path) {
  libconfig::Config config;
  config.readFile(path.c_str());
  std::string version = config.lookup("version");
  if (version != "2.0") print_line("Warning: Unknown format version: " + version);
  const Setting& devices = config.lookup("tolvo.devices");
  for (int index = 0; index < devices.getLength(); ++index) {
    const Setting& device = devices[index];
    std::string name;
    device.lookupValue("name", name);
    unsigned id = device["id"];
    tolvo::input::DeviceSettingsEntry& entry = tolvo::device_settings[id];
    entry.id = id;
    entry.name = name;
    const Setting& calibration = device["calibration"];
    for (int k = 0; k < 8; ++k) entry.calibration[static_cast<size_t>(k)] = calibration[k];
    print_line("name:" + name);
    const Setting& params = device["params"];
    print_line("params: " + std::to_string(params.getLength()));
    for (int p = 0; p < params.getLength(); ++p) {
      std::string param_name;
      unsigned value = 0;
      params[p].lookupValue("name", param_name);
      params[p].lookupValue("value", value);
      print_line("* " + param_name + ":" + std::to_string(value));
      entry.params[param_name] = value;
    }
  }
}

// The plain writer, with the durable replacement that any safe save needs.
void baseline_save(const std::string& path) {
  libconfig::Config config;
  Setting& root = config.getRoot();
  root.add("version", Setting::TypeString) = "2.0";
  Setting& devices = root.add("tolvo", Setting::TypeGroup).add("devices", Setting::TypeList);
  for (const auto& [id, entry] : tolvo::device_settings) {
    Setting& device = devices.add(Setting::TypeGroup);
    Setting& id_setting = device.add("id", Setting::TypeInt);
    id_setting.setFormat(Setting::FormatHex);
    id_setting = static_cast<int>(id);
    device.add("name", Setting::TypeString) = entry.name;
    Setting& calibration = device.add("calibration", Setting::TypeArray);
    for (float value : entry.calibration) calibration.add(Setting::TypeFloat) = value;
    Setting& params = device.add("params", Setting::TypeList);
    for (const auto& [name, value] : entry.params) {
      print_line("* name:" + name + " value:" + std::to_string(value));
      Setting& param = params.add(Setting::TypeGroup);
      param.add("name", Setting::TypeString) = name;
      param.add("value", Setting::TypeInt) = static_cast<int>(value);
    }
  }
  std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("cannot create " + temporary);
  config.write(file);
  std::fflush(file);
  fsync(fileno(file));
  std::fclose(file);
  std::rename(temporary.c_str(), path.c_str());
  int dir = open(scratch().dir.c_str(), O_RDONLY | O_DIRECTORY);
  fsync(dir);
  close(dir);
}

void BM_LoadBaseline(benchmark::State& state) {
  while (state.KeepRunning()) {
    reset(state);
    baseline_load(scratch().input);
  }
}

void BM_Load(benchmark::State& state) {
  while (state.KeepRunning()) {
    reset(state);
    std::string error = tolvo::load_settings(scratch().input);
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
}

void BM_SaveBaseline(benchmark::State& state) {
  const tolvo::DeviceSettingsMap table = make_table();
  std::string path = scratch().dir + "/baseline.conf";
  while (state.KeepRunning()) {
    reset(state);
    state.PauseTiming();
    tolvo::device_settings = table;
    state.ResumeTiming();
    baseline_save(path);
  }
}

void BM_Save(benchmark::State& state) {
  const tolvo::DeviceSettingsMap table = make_table();
  std::string path = scratch().dir + "/saved.conf";
  while (state.KeepRunning()) {
    reset(state);
    state.PauseTiming();
    tolvo::device_settings = table;
    state.ResumeTiming();
    std::string error = tolvo::save_settings(path);
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
}

// Five rounds each, compared by their medians: the machines are shared and noisy.
void configure(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

BENCHMARK(BM_LoadBaseline)->Apply(configure);
BENCHMARK(BM_Load)->Apply(configure);
BENCHMARK(BM_SaveBaseline)->Apply(configure);
BENCHMARK(BM_Save)->Apply(configure);

// Prints as the console reporter does and keeps each benchmark's median time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(bool color) : ConsoleReporter(color ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred && run.aggregate_name == "median") {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  char dir[] = "/tmp/tolvo-settings-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  Scratch& files = scratch();
  files.dir = dir;
  files.input = files.dir + "/settings.conf";
  files.stdout_path = files.dir + "/stdout.txt";

  // The report goes to the real standard output; the store's lines to a file.
  std::cout.flush();
  int report_fd = dup(STDOUT_FILENO);
  int file_fd = open(files.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (report_fd < 0 || file_fd < 0 || dup2(file_fd, STDOUT_FILENO) < 0) {
    perror("redirecting standard output");
    return 1;
  }
  close(file_fd);
  __gnu_cxx::stdio_filebuf<char> report_buffer(report_fd, std::ios::out);
  std::ostream report(&report_buffer);

  tolvo::device_settings = make_table();
  std::string error = tolvo::save_settings(files.input);
  if (!error.empty()) {
    report << error << std::endl;
    return 1;
  }

  RatioReporter reporter(isatty(report_fd) != 0);
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Returns whether the ratio was measured and is within its limit.
  auto ratio = [&](const char* name, const char* measured, const char* baseline) {
    auto found = reporter.times.find(measured);
    auto base = reporter.times.find(baseline);
    if (found == reporter.times.end() || base == reporter.times.end() || base->second <= 0) {
      report << name << " ratio: not measured" << std::endl;
      return false;
    }
    const double value = found->second / base->second;
    const bool within = value <= kRatioLimit;
    char line[96];
    std::snprintf(line, sizeof line, "%s ratio: %.2f (at most %.2f)", name, value, kRatioLimit);
    report << line << std::endl;
    if (!within) {
      std::snprintf(line, sizeof line, "missed: %s ratio %.2f is above %.2f", name, value,
                    kRatioLimit);
      report << line << std::endl;
    }
    return within;
  };
  const bool load_within = ratio("load", "BM_Load", "BM_LoadBaseline");
  const bool save_within = ratio("save", "BM_Save", "BM_SaveBaseline");

  std::error_code ignored;
  std::filesystem::remove_all(files.dir, ignored);
  return load_within && save_within ? 0 : 1;
}
