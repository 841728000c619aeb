// The settings store against the least work its rules leave, for a file of
// 1,000 device types with 16 parameters each and standard output redirected to
// a file. The floors below do only what any loader or saver must. A load:
// libconfig's readFile, the walk into a table (ids and values as their 32
// bits), each line printed and flushed, and one copy of the table into the
// store. A save: the copy of the store back out, the libconfig tree built from
// it, each line printed and flushed, the write of a temporary file, its fsync,
// the rename, the directory's fsync and the tree destroyed. Floor and store run
// in interleaved pairs, each pair in the other order than the last, and each
// ratio is the median of the pairs' ratios, printed with their spread: the
// machines are shared and noisy, and what runs first or after a quiet spell
// must not decide it. Both sides run on one thread, so one CPU judges them as
// well as many. The store may take at most kRatioLimit times as long as its
// floor; the ratios are printed last ("load ratio: 1.072 (median of 31 pairs;
// ...), at most 1.10"), and the benchmark exits 1 with a "missed: " line for
// each one that misses. Last, tolvo-settings' check of the same file against
// the load itself, as configuration management runs it before each load: at
// most kCheckRatioLimit times as long.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <libconfig.h++>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/pairs.h"
#include "settings/device_settings.h"
#include "settings/settings_file.h"

namespace {

using libconfig::Setting;

constexpr int kDevices = 1000;
constexpr int kParams = 16;
constexpr double kRatioLimit = 1.1;
constexpr int kPairs = 31;
constexpr int kWarmUpPairs = 3;
// The check reads the file as the load does, and looks at every setting once
// more for what it would warn of.
constexpr double kCheckRatioLimit = 3.0;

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

// Empties standard output's file, outside the timed region.
void truncate_stdout() {
  std::cout.flush();
  if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) {
    throw std::runtime_error("cannot truncate standard output's file");
  }
}

// One write and one flush per line: the least that each flushed line costs.
void print_line(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

// The plain reader: no checks beyond what libconfig does itself, ids and
// values read as the 32 bits that the store keeps (libconfig's unsigned
// conversion would turn those with the top bit set into 0).
void baseline_load(const std::string& path) {
  libconfig::Config config;
  config.readFile(path.c_str());
  std::string version = config.lookup("version");
  if (version != "2.0") print_line("Warning: Unknown format version: " + version);
  tolvo::DeviceSettingsMap table;
  const Setting& devices = config.lookup("tolvo.devices");
  for (int index = 0; index < devices.getLength(); ++index) {
    const Setting& device = devices[index];
    std::string name;
    device.lookupValue("name", name);
    auto id = static_cast<uint32_t>(static_cast<int>(device["id"]));
    tolvo::input::DeviceSettingsEntry& entry = table[id];
    entry.id = id;
    entry.name = name;
    const Setting& calibration = device["calibration"];
    for (int k = 0; k < 8; ++k) entry.calibration[static_cast<size_t>(k)] = calibration[k];
    print_line("name:" + name);
    const Setting& params = device["params"];
    print_line("params: " + std::to_string(params.getLength()));
    for (int p = 0; p < params.getLength(); ++p) {
      std::string param_name;
      int value = 0;
      params[p].lookupValue("name", param_name);
      params[p].lookupValue("value", value);
      print_line("* " + param_name + ":" + std::to_string(static_cast<uint32_t>(value)));
      entry.params[param_name] = static_cast<uint32_t>(value);
    }
  }
  tolvo::device_settings = table;
}

// The plain writer, with the durable replacement that any safe save needs.
void baseline_save(const std::string& path) {
  const tolvo::DeviceSettingsMap table = tolvo::device_settings;
  libconfig::Config config;
  Setting& root = config.getRoot();
  root.add("version", Setting::TypeString) = "2.0";
  Setting& devices = root.add("tolvo", Setting::TypeGroup).add("devices", Setting::TypeList);
  for (const auto& [id, entry] : table) {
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

bool same_tables(const tolvo::DeviceSettingsMap& a, const tolvo::DeviceSettingsMap& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && x.second.id == y.second.id && x.second.name == y.second.name &&
           x.second.calibration == y.second.calibration && x.second.params == y.second.params;
  });
}

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Pairs {
  std::vector<double> floor;
  std::vector<double> store;
  std::vector<double> ratios;
};

// Runs floor and store in turns, `prepare` before each outside the timing.
Pairs run_pairs(const std::function<void()>& prepare, const std::function<void()>& floor,
                const std::function<void()>& store) {
  Pairs pairs;
  for (int pair = 0; pair < kWarmUpPairs + kPairs; ++pair) {
    double floor_time = 0;
    double store_time = 0;
    for (int turn = 0; turn < 2; ++turn) {
      bool floor_turn = (turn == 0) == (pair % 2 == 0);
      prepare();
      (floor_turn ? floor_time : store_time) = seconds_of(floor_turn ? floor : store);
    }
    if (pair < kWarmUpPairs) continue;
    pairs.floor.push_back(floor_time);
    pairs.store.push_back(store_time);
    pairs.ratios.push_back(store_time / floor_time);
  }
  return pairs;
}

// The check of `path` against its load, in pairs as above; reports the ratio
// and returns whether it is within kCheckRatioLimit.
bool check_against_load(const std::string& path, std::ostream& report) {
  tolvo::DeviceSettingsMap checked;
  Pairs pairs = run_pairs(
      [&] {
        tolvo::device_settings.clear();
        truncate_stdout();
      },
      [&] {
        if (!tolvo::load_settings(path).empty()) throw std::runtime_error("the load failed");
      },
      [&] {
        const tolvo::SettingsCheck found = tolvo::check_settings(path, checked);
        if (!found.problems.empty()) throw std::runtime_error(found.problems.front().line);
      });
  if (!same_tables(checked, tolvo::device_settings)) {
    throw std::runtime_error("the check read another table than the load");
  }
  const double ratio = median(pairs.ratios);
  char line[160];
  std::snprintf(line, sizeof line, "check: load %.2f ms, check %.2f ms (medians of %d pairs)",
                median(pairs.floor) * 1e3, median(pairs.store) * 1e3, kPairs);
  report << line << std::endl;
  std::snprintf(line, sizeof line, "check ratio: %.2f (at most %.2f)", ratio, kCheckRatioLimit);
  report << line << std::endl;
  if (ratio <= kCheckRatioLimit) return true;
  std::snprintf(line, sizeof line, "missed: check ratio %.2f is above %.2f", ratio,
                kCheckRatioLimit);
  report << line << std::endl;
  return false;
}

// How a load's time grows with the literals that do not fit in 32 bits in
// settings that it does not read (libconfig keeps them cut, and the loader
// only has to tell where each one is): at four sizes, each time the median of
// a few loads, the exponent of the least-squares line through log size and
// log time is printed, and must stay near 1 ("literal growth exponent: 1.02
// (at most 1.30)").
constexpr double kGrowthLimit = 1.3;

bool report_literal_growth(std::ostream& report, const std::string& dir) {
  const std::string path = dir + "/literals.conf";
  std::vector<double> log_sizes;
  std::vector<double> log_times;
  for (size_t literals : {size_t{50000}, size_t{100000}, size_t{200000}, size_t{400000}}) {
    std::string text = "version = \"2.0\";\ntolvo = { devices = (); };\nbuild = [ ";
    for (size_t i = 0; i < literals; ++i) text += i == 0 ? "99999999999" : ", 99999999999";
    text += " ];\n";
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
        std::fclose(file) != 0) {
      throw std::runtime_error("cannot write " + path);
    }
    std::vector<double> times;
    times.reserve(5);
    for (int run = 0; run < 5; ++run) {
      times.push_back(seconds_of([&] {
        std::string failed = tolvo::load_settings(path);
        if (!failed.empty()) throw std::runtime_error(failed);
      }));
    }
    log_sizes.push_back(std::log(static_cast<double>(literals)));
    log_times.push_back(std::log(median(times)));
  }
  double mean_size = 0;
  double mean_time = 0;
  for (size_t i = 0; i < log_sizes.size(); ++i) {
    mean_size += log_sizes[i] / static_cast<double>(log_sizes.size());
    mean_time += log_times[i] / static_cast<double>(log_times.size());
  }
  double covariance = 0;
  double variance = 0;
  for (size_t i = 0; i < log_sizes.size(); ++i) {
    covariance += (log_sizes[i] - mean_size) * (log_times[i] - mean_time);
    variance += (log_sizes[i] - mean_size) * (log_sizes[i] - mean_size);
  }
  const double exponent = covariance / variance;
  char line[160];
  std::snprintf(line, sizeof line, "literal growth exponent: %.2f (at most %.2f)", exponent,
                kGrowthLimit);
  report << line << std::endl;
  if (exponent <= kGrowthLimit) return true;
  std::snprintf(line, sizeof line, "missed: literal growth exponent %.2f is above %.2f", exponent,
                kGrowthLimit);
  report << line << std::endl;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // bench/run hands every benchmark the same arguments, Google Benchmark's
  // among them, which the pairs here have no use for.
  for (int arg = 1; arg < argc; ++arg) {
    if (std::string(argv[arg]).rfind("--benchmark_", 0) != 0) {
      std::fprintf(stderr, "usage: %s [--benchmark_...]\n", argv[0]);
      return 2;
    }
  }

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
  std::string error = tolvo::save_settings(files.input).line;
  if (!error.empty()) {
    report << error << std::endl;
    return 1;
  }

  // Returns whether the ratio is within its limit.
  auto report_pairs = [&](const char* name, const Pairs& pairs) {
    const tolvo::bench::Spread ratios = tolvo::bench::spread_of(pairs.ratios);
    const double value = ratios.median;
    const bool within = value <= kRatioLimit;
    char line[256];
    std::snprintf(line, sizeof line,
                  "%s: floor %.2f ms, store %.2f ms (medians of %d pairs), usable CPUs: %d", name,
                  median(pairs.floor) * 1e3, median(pairs.store) * 1e3, kPairs,
                  tolvo::bench::usable_cpus());
    report << line << std::endl;
    std::snprintf(line, sizeof line, "%s ratio: %s, at most %.2f", name,
                  tolvo::bench::describe(ratios).c_str(), kRatioLimit);
    report << line << std::endl;
    if (!within) {
      std::snprintf(line, sizeof line, "missed: %s ratio %.2f is above %.2f", name, value,
                    kRatioLimit);
      report << line << std::endl;
    }
    return within;
  };
  const tolvo::DeviceSettingsMap table = tolvo::device_settings;
  bool load_within = false;
  bool save_within = false;
  bool check_within = false;
  bool growth_within = false;
  try {
    std::string failed;
    Pairs load = run_pairs(
        [&] {
          tolvo::device_settings.clear();
          truncate_stdout();
        },
        [&] { baseline_load(files.input); },
        [&] {
          failed = tolvo::load_settings(files.input);
          if (!failed.empty()) throw std::runtime_error(failed);
        });
    if (!same_tables(tolvo::device_settings, table)) {
      throw std::runtime_error("a load read another table than the one saved");
    }
    load_within = report_pairs("load", load);
    std::string baseline_path = files.dir + "/baseline.conf";
    std::string saved_path = files.dir + "/saved.conf";
    Pairs save = run_pairs(
        [&] {
          tolvo::device_settings = table;
          truncate_stdout();
        },
        [&] { baseline_save(baseline_path); },
        [&] {
          failed = tolvo::save_settings(saved_path).line;
          if (!failed.empty()) throw std::runtime_error(failed);
        });
    save_within = report_pairs("save", save);
    check_within = check_against_load(files.input, report);
    growth_within = report_literal_growth(report, files.dir);
  } catch (const std::exception& e) {
    report << "settings_bench: " << e.what() << std::endl;
  }

  std::error_code ignored;
  std::filesystem::remove_all(files.dir, ignored);
  return load_within && save_within && check_within && growth_within ? 0 : 1;
}
