#include "record/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/events.h"
#include "record/growing_scenario.h"
#include "record/recorder.h"
#include "record/scenario_text.h"
#include "shared/atomic_file.h"

namespace tolvo::record {
namespace {

// The leftover of a recording that was killed says what it is.
constexpr char kTemporaryInfix[] = ".recording-";

// How often the main thread writes out what the handler has taken, and looks
// at the stop flag: a slow device's events reach the file this soon.
constexpr auto kWritePeriod = std::chrono::milliseconds(100);
// How often the device's presence is looked at, as tolvo-cli --auto does.
constexpr auto kPresencePoll = std::chrono::seconds(1);

// The status once the device has gone from the library's list: the recording
// up to then is complete at FILE.
constexpr int kExitDeviceGone = 3;

// Lower-case hex digits without a 0x, as tolvo-cli --list prints an address.
std::string hex_digits(uint32_t value) {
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

// The recorded pair's status as --auto sees it: 0 when any entry of the pair
// is disconnected, otherwise the last entry's; none when it is not listed.
std::optional<uint32_t> status_of(const std::vector<connected_device_info>& devices, uint32_t id,
                                  uint32_t address) {
  std::optional<uint32_t> status;
  for (const connected_device_info& device : devices) {
    if (device.id != id || device.address != address) continue;
    if (device.status == 0) return 0u;
    status = device.status;
  }
  return status;
}

// Whether the library writes a value for parameter `name`, once a first call
// has left the 0 it was given: a value it stores leaves no 1 either.
bool reports_parameter(Core& core, uint32_t id, const std::string& name) {
  unsigned value = 1;
  core.get_parameter(id, name.c_str(), &value);
  return value != 1;
}

// Sets `target` to the file that the link at `path` names, and `status` to
// that file's, as the kernel follows the link: never through one that it
// refuses (another user's in a sticky directory, under
// fs.protected_symlinks), which following by hand would not notice. A
// dangling link is refused too: what it names may have changed by the time
// the file is made.
std::string follow_link(const std::string& path, std::string& target, struct stat& status) {
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return errno_failure("cannot follow the link");
  const std::string opened = "/proc/self/fd/" + std::to_string(fd);
  char name[PATH_MAX];
  const ssize_t length = readlink(opened.c_str(), name, sizeof name);
  std::string error;
  if (fstat(fd, &status) != 0 || length < 0) {
    error = errno_failure("cannot follow the link");
  } else if (static_cast<size_t>(length) == sizeof name) {
    errno = ENAMETOOLONG;
    error = errno_failure("cannot follow the link");
  } else {
    target.assign(name, static_cast<size_t>(length));
  }
  close(fd);
  return error;
}

int64_t ns_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

std::string seconds_text(Clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(duration).count());
  return text;
}

std::string write_at(int fd, std::string_view text, off_t offset) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written =
        pwrite(fd, text.data() + done, text.size() - done, offset + static_cast<off_t>(done));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_failure("cannot write");
    }
    done += static_cast<size_t>(written);
  }
  return "";
}

// Where the recording goes: standard output, or a temporary file beside FILE
// that is put in place at the end. The temporary file is a whole scenario
// at every moment, so that a recording killed on the way replays up to its
// last write.
class Output {
 public:
  explicit Output(const std::string& path) : path_(path), to_stdout_(path == "-") {}

  // What the messages call it.
  std::string name() const { return to_stdout_ ? "standard output" : path_; }
  // Where the status lines go: standard output holds the recording itself.
  std::ostream& console() const { return to_stdout_ ? std::cerr : std::cout; }

  // Before the library is touched: whatever keeps FILE from being put in
  // place at the end, so that no recording is made for nothing.
  std::string check() {
    // Closed, it would be the first file that anyone opens, and get the recording.
    if (to_stdout_) return fcntl(STDOUT_FILENO, F_GETFD) < 0 ? errno_failure("cannot write") : "";
    struct stat status {};
    const bool exists = lstat(path_.c_str(), &status) == 0;
    target_ = path_;
    // The recording replaces the file that a link names, not the link
    // (/dev/stdout with standard output in a file, say).
    if (exists && S_ISLNK(status.st_mode)) {
      if (std::string error = follow_link(path_, target_, status); !error.empty()) return error;
    }
    // What would be written through, a device or a FIFO, is never replaced
    // by a regular file.
    if (exists && S_ISDIR(status.st_mode)) return "is a directory";
    if (exists && !S_ISREG(status.st_mode)) return "is not a regular file";
    const std::string directory = directory_of(target_);
    if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return errno_failure("cannot create a temporary file in", directory);
    // In a sticky directory only the owner of a name, or of the directory,
    // may rename over it.
    struct stat named {};
    struct stat parent {};
    if (geteuid() != 0 && lstat(target_.c_str(), &named) == 0 &&
        stat(directory.c_str(), &parent) == 0 && (parent.st_mode & S_ISVTX) != 0 &&
        named.st_uid != geteuid() && parent.st_uid != geteuid())
      return "cannot replace the file: it belongs to another user in a sticky directory";
    return "";
  }

  std::string open() {
    if (to_stdout_) return "";
    TemporaryFile::Options options;
    options.infix = kTemporaryInfix;
    options.mode = 0644;
    return file_.create(target_, options);
  }

  // Writes out the text, which it clears, with `closing` after it in the
  // file until the next text; a `closing` of "" ends the file.
  std::string write(std::string& text, const std::string& closing) {
    if (to_stdout_) {
      std::string error = write_all(STDOUT_FILENO, text);
      text.clear();
      return error;
    }
    for (const FileWrite& write : layout_.add(text, closing)) {
      std::string error = write_at(file_.fd(), write.bytes, static_cast<off_t>(write.offset));
      if (!error.empty()) return error;
    }
    text.clear();
    if (closing.empty() && ftruncate(file_.fd(), static_cast<off_t>(layout_.size())) != 0)
      return errno_failure("cannot write");
    return "";
  }

  // Puts the file in place. A file that cannot be renamed is kept under its
  // temporary name, which the error gives.
  std::string commit() {
    if (to_stdout_) return "";
    std::string error = file_.finish_writing();
    if (!error.empty()) {
      file_.discard();
      return error;
    }
    Replaced committed = file_.commit();
    if (committed.status != ReplaceStatus::not_replaced) return committed.message;
    const std::string kept = file_.name();
    file_.keep();
    return committed.message + "; the recording is kept in " + kept;
  }

  void discard() { file_.discard(); }

 private:
  std::string path_;
  std::string target_;  // the file that path_ names, once checked
  bool to_stdout_;
  TemporaryFile file_;
  GrowingScenario layout_;
};

struct Device {
  connected_device_info info;
  std::optional<uint32_t> status;  // as last seen; none once it is gone
};

struct Recording {
  Recorder& recorder;
  Core& core;
  Output& output;
  ScenarioText& text;
  Clock::time_point init;   // the library's init, which presence steps count from
  Clock::time_point start;  // the device's, which events count from
};

// Looks at the device's presence and notes a change of its status as a
// presence step; true when there was one. `stepped` tells whether any step
// has been noted yet.
bool follow_presence(Recording& recording, Device& device, bool& stepped) {
  std::vector<connected_device_info> devices;
  const Clock::time_point now = Clock::now();
  recording.core.update_devices(&devices);
  const std::optional<uint32_t> status = status_of(devices, device.info.id, device.info.address);
  if (status == device.status) return false;
  // The first step says how it was listed at the start.
  if (!stepped) recording.text.add_presence(0, device.status);
  recording.text.add_presence(ns_between(recording.init, now), status);
  device.status = status;
  stepped = true;
  return true;
}

// Writes what the handler hands over until a stop is asked for, the duration
// has passed, the device is gone or a write fails; returns what failed.
std::string record_until_stop(Recording& recording, Device& device,
                              const std::atomic<bool>& stop_requested,
                              std::optional<Clock::time_point> deadline) {
  std::vector<RecordedEvent> events;
  Clock::time_point next_poll = recording.start + kPresencePoll;
  bool stepped = false;
  while (!stop_requested.load()) {
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) break;
    bool changed = false;
    if (now >= next_poll) {
      changed = follow_presence(recording, device, stepped);
      // Its last step goes out with the closing text.
      if (!device.status) break;
      next_poll = now + kPresencePoll;
    }
    Clock::time_point until = std::min(now + kWritePeriod, next_poll);
    if (deadline) until = std::min(until, *deadline);
    recording.recorder.take(events, until);
    for (const RecordedEvent& event : events) recording.text.add(event);
    if (events.empty() && !changed) continue;
    std::string error = recording.output.write(recording.text.text(), recording.text.closing());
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

void report(const std::string& line) { std::cerr << "tolvo-record: " << line << std::endl; }

// vekta.method first for the Vekta board, then those asked for, each once.
// One that the library does not report is recorded as 0; for one asked for,
// with a warning.
Parameters read_parameters(Core& core, uint32_t id, const std::vector<std::string>& asked) {
  std::vector<std::string> names;
  if (id == VEKTA_DEVICE_ID) names.push_back("vekta.method");
  for (const std::string& name : asked)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  Parameters params;
  for (const std::string& name : names) {
    unsigned value = 0;
    core.get_parameter(id, name.c_str(), &value);
    const bool was_asked = std::find(asked.begin(), asked.end(), name) != asked.end();
    if (value == 0 && was_asked && !reports_parameter(core, id, name))
      report("warning: the library reports no parameter " + name + "; recorded as 0");
    params.emplace_back(name, value);
  }
  return params;
}

}  // namespace

int record_device(const Options& options, const std::atomic<bool>& stop_requested) {
  Output output(options.file);
  if (std::string error = output.check(); !error.empty()) {
    report(output.name() + ": " + error);
    return 1;
  }

  auto* recorder = new Recorder();
  auto* core = new Core();
  const Clock::time_point init = Clock::now();
  core->init();
  core->set_input_handler(recorder);
  std::vector<connected_device_info> devices;
  core->update_devices(&devices);
  const connected_device_info* found = find_at(devices, options.address);
  if (found == nullptr) {
    core->set_input_handler(nullptr);
    core->shutdown();
    delete core;
    delete recorder;
    report("no device at address " + hex_digits(options.address));
    return 1;
  }
  Device device{*found, status_of(devices, found->id, found->address)};
  ScenarioText text(device.info, read_parameters(*core, device.info.id, options.params));
  // Made only now: a scenario that the library refused, or no device, leaves
  // nothing behind.
  std::string error = output.open();
  if (error.empty()) error = output.write(text.text(), text.closing());

  Clock::time_point start = Clock::now();
  Clock::time_point stopped = start;
  if (error.empty()) {
    recorder->set_start(start);
    core->start(device.info.id, device.info.address);
    output.console() << "* Recording " << device.info.name << " (id " << hex_digits(device.info.id)
                     << ", address " << hex_digits(device.info.address) << ") to " << output.name()
                     << std::endl;
    Recording recording{*recorder, *core, output, text, init, start};
    error = record_until_stop(recording, device, stop_requested, deadline_of(options, start));
    // The handler may be waiting for room that the main thread, inside stop,
    // can no longer make.
    recorder->stop_waiting();
    stopped = Clock::now();
    core->stop(device.info.id, device.info.address);
  }
  core->set_input_handler(nullptr);
  core->shutdown();
  delete core;

  std::vector<RecordedEvent> rest;
  recorder->take_rest(rest);
  delete recorder;
  if (error.empty()) {
    for (const RecordedEvent& event : rest) text.add(event);
    text.finish();
    error = output.write(text.text(), "");
  }
  if (error.empty()) {
    error = output.commit();
  } else {
    output.discard();
  }
  if (!error.empty()) {
    report(output.name() + ": " + error);
    return 1;
  }
  if (!device.status) output.console() << "* Device no longer connected" << std::endl;
  output.console() << "* Wrote " << text.events() << " events over "
                   << seconds_text(stopped - start) << " seconds to " << output.name() << std::endl;
  return device.status ? 0 : kExitDeviceGone;
}

}  // namespace tolvo::record
