#include "record/record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/address.h"
#include "record/recorder.h"
#include "record/scenario_text.h"
#include "settings/atomic_file.h"

namespace tolvo::record {
namespace {

// The leftover of a recording that was killed says what it is.
constexpr char kTemporaryInfix[] = ".recording-";

// How often the main thread looks at the stop flag, as the other programs do.
constexpr auto kPoll = std::chrono::seconds(1);

void report(const std::string& line) { std::cerr << "tolvo-record: " << line << std::endl; }

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// The device at `address`, found as "--run" finds it: the last match in the
// library's order.
const connected_device_info* find_at(const std::vector<connected_device_info>& devices,
                                     uint32_t address) {
  const connected_device_info* found = nullptr;
  for (const connected_device_info& device : devices)
    if (device.address == address) found = &device;
  return found;
}

// vekta.method first for the Vekta board, then those asked for, each once.
Parameters read_parameters(Core& core, uint32_t id, const std::vector<std::string>& asked) {
  std::vector<std::string> names;
  if (id == VEKTA_DEVICE_ID) names.push_back("vekta.method");
  for (const std::string& name : asked)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  Parameters params;
  for (const std::string& name : names) {
    unsigned value = 0;  // recorded as is if the library stores nothing
    core.get_parameter(id, name.c_str(), &value);
    params.emplace_back(name, value);
  }
  return params;
}

// The file as it is written: the text goes out whenever a chunk has been added.
class Output {
 public:
  explicit Output(const std::string& path) : path_(path) {}

  // Before the library is touched: a directory at FILE could never be replaced.
  std::string open() {
    struct stat status {};
    if (stat(path_.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return "is a directory";
    std::string error = create_temporary(path_, kTemporaryInfix, &file_);
    if (error.empty() && fchmod(file_.fd, 0644) != 0)
      error = std::string("cannot set the file's permissions: ") + std::strerror(errno);
    if (!error.empty() && file_.fd >= 0) discard_temporary(file_);
    return error;
  }

  std::string write(std::string& text) {
    std::string error = write_all(file_.fd, text);
    text.clear();
    return error;
  }
  std::string commit() { return commit_temporary(file_); }
  void discard() { discard_temporary(file_); }

 private:
  std::string path_;
  TemporaryFile file_;
};

std::string write_chunk(Output& output, ScenarioText& text, const Chunk& chunk) {
  for (const RecordedEvent& event : chunk) text.add(event);
  return output.write(text.text());
}

// Writes what the handler hands over until a stop is asked for, the duration
// has passed or a write fails; returns what failed.
std::string record_until_stop(Recorder& recorder, Output& output, ScenarioText& text,
                              const std::atomic<bool>& stop_requested,
                              std::optional<Clock::time_point> deadline) {
  while (!stop_requested.load()) {
    Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) break;
    Clock::time_point until = now + kPoll;
    if (deadline && *deadline < until) until = *deadline;
    std::optional<Chunk> chunk = recorder.take_chunk(until);
    if (!chunk) continue;
    std::string error = write_chunk(output, text, *chunk);
    recorder.give_back(std::move(*chunk));
    if (!error.empty()) return error;
  }
  return "";
}

std::optional<Clock::time_point> deadline_of(const Options& options, Clock::time_point start) {
  // Past about thirty years the clock's nanoseconds could overflow; that long is "no limit".
  if (!options.duration_s || *options.duration_s > 1e9) return std::nullopt;
  return start + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(*options.duration_s));
}

std::string seconds_text(Clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(duration).count());
  return text;
}

}  // namespace

int record_device(const Options& options, const std::atomic<bool>& stop_requested) {
  Output output(options.file);
  if (std::string error = output.open(); !error.empty()) {
    report(options.file + ": " + error);
    return 1;
  }
  const uint32_t address = parse_address(options.address.c_str());

  auto* recorder = new Recorder();
  auto* core = new Core();
  core->init();
  core->set_input_handler(recorder);
  std::vector<connected_device_info> devices;
  core->update_devices(&devices);
  const connected_device_info* found = find_at(devices, address);
  if (found == nullptr) {
    core->set_input_handler(nullptr);
    core->shutdown();
    delete core;
    delete recorder;
    output.discard();
    report("no device at address " + hex(address));
    return 1;
  }
  const connected_device_info device = *found;
  ScenarioText text(device, read_parameters(*core, device.id, options.params));
  std::string error = output.write(text.text());

  Clock::time_point start = Clock::now();
  Clock::time_point stopped = start;
  if (error.empty()) {
    recorder->set_start(start);
    core->start(device.id, device.address);
    std::cout << "* Recording " << device.name << " (id " << hex(device.id) << ", address "
              << hex(device.address) << ") to " << options.file << std::endl;
    error = record_until_stop(*recorder, output, text, stop_requested, deadline_of(options, start));
    // The handler may be waiting for a chunk that the main thread, inside
    // stop, can no longer give back.
    recorder->stop_waiting();
    stopped = Clock::now();
    core->stop(device.id, device.address);
  }
  core->set_input_handler(nullptr);
  core->shutdown();
  delete core;

  for (const Chunk& chunk : recorder->take_rest())
    if (error.empty()) error = write_chunk(output, text, chunk);
  delete recorder;
  if (error.empty()) {
    text.finish();
    error = output.write(text.text());
  }
  if (error.empty()) {
    error = output.commit();
  } else {
    output.discard();
  }
  if (!error.empty()) {
    report(options.file + ": " + error);
    return 1;
  }
  std::cout << "* Wrote " << text.events() << " events over " << seconds_text(stopped - start)
            << " seconds to " << options.file << std::endl;
  return 0;
}

}  // namespace tolvo::record
