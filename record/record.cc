#include "record/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/events.h"
#include "record/growing_scenario.h"
#include "record/progress.h"
#include "record/recorder.h"
#include "record/scenario_text.h"
#include "record/stream_output.h"
#include "shared/atomic_file.h"
#include "shared/device_list.h"
#include "shared/errno_text.h"
#include "shared/format.h"
#include "shared/full_write.h"
#include "shared/paths.h"
#include "shared/printable.h"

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

// Text for standard output that waits beyond this is not added to: the events
// wait in the recorder's ring instead, and those that find it full are lost.
constexpr size_t kMostWaiting = 1 << 20;
// A reader that takes nothing for this long at the end is given up on.
constexpr auto kStalledReader = std::chrono::seconds(1);

// Whether the library writes a value for parameter `name`, once a first call
// has left the 0 it was given: a value it stores leaves no 1 either.
bool reports_parameter(Core& core, uint32_t id, const std::string& name) {
  unsigned value = 1;
  core.get_parameter(id, name.c_str(), &value);
  return value != 1;
}

int64_t ns_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

std::string seconds_text(Clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(duration).count());
  return text;
}

// Copies `length` bytes at `from` in one file to `to` in another.
std::string copy_between(int from_fd, uint64_t from, uint64_t length, int to_fd, uint64_t to) {
  std::vector<char> buffer(std::min<uint64_t>(length, 1 << 20));
  for (uint64_t done = 0; done < length;) {
    const ssize_t got =
        pread(from_fd, buffer.data(), std::min<uint64_t>(buffer.size(), length - done),
              static_cast<off_t>(from + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return errno_failure("cannot read the temporary file");
    std::string error = write_at(to_fd, std::string_view(buffer.data(), static_cast<size_t>(got)),
                                 static_cast<off_t>(to + done));
    if (!error.empty()) return error;
    done += static_cast<uint64_t>(got);
  }
  return "";
}

// The file that a recording to a path replaces, as found before the library
// is touched.
struct Target {
  std::string file;  // the path, or the file that its links name
  bool exists = false;
  struct stat status {};  // the file's, when it exists
  std::string error;
};

// The recording replaces the file that a link names, not the link
// (/dev/stdout with standard output in a file, say).
Target target_of(const std::string& path) {
  Target target;
  target.file = path;
  target.exists = lstat(path.c_str(), &target.status) == 0;
  if (target.exists && S_ISLNK(target.status.st_mode)) {
    FollowedLinks followed = follow_links(path);
    target.file = std::move(followed.target);
    target.status = followed.status;
    target.error = std::move(followed.error);
  }
  return target;
}

// Whatever keeps `target` from being replaced at the end by a file made
// beside it.
std::string check_replaceable(const Target& target) {
  // What would be written through, a device or a FIFO, is never replaced
  // by a regular file.
  if (target.exists && S_ISDIR(target.status.st_mode)) return "is a directory";
  if (target.exists && !S_ISREG(target.status.st_mode)) return "is not a regular file";
  const std::string directory = directory_of(target.file);
  if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return errno_failure("cannot create a temporary file in", directory);
  // In a sticky directory only the owner of a name, or of the directory,
  // may rename over it.
  struct stat named {};
  struct stat parent {};
  if (geteuid() != 0 && lstat(target.file.c_str(), &named) == 0 &&
      stat(directory.c_str(), &parent) == 0 && (parent.st_mode & S_ISVTX) != 0 &&
      named.st_uid != geteuid() && parent.st_uid != geteuid())
    return "cannot replace the file: it belongs to another user in a sticky directory";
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

  // Before the library is touched: standard output taken, or the file that
  // FILE names found, with whatever keeps it from being put in place at the
  // end, so that no recording is made for nothing.
  std::string prepare() {
    // Closed, it would be the first file that anyone opens, and get the recording.
    if (to_stdout_) return stream_.open(STDOUT_FILENO);
    // Read once, before the library's threads: a new file is made as any
    // program's, with what the umask leaves of 0666.
    const mode_t mask = umask(0);
    umask(mask);
    new_mode_ = 0666 & ~mask;
    Target target = target_of(path_);
    if (!target.error.empty()) return target.error;
    if (std::string error = check_replaceable(target); !error.empty()) return error;
    target_ = std::move(target.file);
    return "";
  }

  // A file that is replaced keeps its permissions, owner and group, as the
  // settings file's save keeps them.
  std::string open() {
    if (to_stdout_) return "";
    options_.infix = kTemporaryInfix;
    options_.mode = new_mode_;
    if (lstat(target_.c_str(), &old_file_) == 0 && S_ISREG(old_file_.st_mode)) {
      options_.mode = old_file_.st_mode & 07777;
      options_.owner = &old_file_;
    }
    std::string error = file_.create(target_, options_);
    fd_ = file_.fd();
    return error;
  }

  // Writes out the text that `scenario` hands over, with its closing text
  // after it in the file until the next text; with `last` the text is
  // finished and ends the file. Standard output takes what it can without
  // waiting; the rest waits for the next write.
  std::string write(ScenarioText& scenario, bool last) {
    if (to_stdout_) {
      if (last) scenario.finish();
      std::string text = scenario.take_text();
      appended_ += text.size();
      stream_.append(text);
      scenario.give_room(std::move(text));
      return flush();
    }
    std::string error = carry_out(layout_.add(scenario, last));
    layout_.give_back(scenario);
    if (!error.empty()) return error;
    if (last && ftruncate(fd_, static_cast<off_t>(layout_.size())) != 0)
      return errno_failure("cannot write");
    return "";
  }

  // For standard output: an event's line ends `in_text` bytes into the text
  // that the scenario has not yet handed over, so that the events that never
  // reach the reader can be counted.
  void event_ends(size_t in_text) {
    if (to_stdout_) event_ends_.push_back(appended_ + in_text);
  }
  // True while standard output is so far behind that no more is taken.
  bool behind() const { return stream_.waiting() > kMostWaiting; }
  bool waiting() const { return stream_.waiting() > 0; }
  std::string flush() {
    std::string error = stream_.flush();
    while (!event_ends_.empty() && event_ends_.front() <= stream_.written())
      event_ends_.pop_front();
    return error;
  }
  void wait_writable(Clock::time_point until) { stream_.wait_writable(until); }
  // Writes what standard output still waits for, as long as its reader
  // takes some every second; returns what failed, or how many events it
  // never took.
  std::string drain() {
    Clock::time_point last_taken = Clock::now();
    while (stream_.waiting() > 0) {
      const uint64_t before = stream_.written();
      if (std::string error = flush(); !error.empty()) return error;
      const Clock::time_point now = Clock::now();
      if (stream_.written() != before) last_taken = now;
      if (stream_.waiting() == 0) break;
      if (now - last_taken >= kStalledReader)
        return "the reader stopped reading; " + std::to_string(event_ends_.size()) +
               " events not written";
      wait_writable(std::min(now + kWritePeriod, last_taken + kStalledReader));
    }
    return "";
  }
  uint64_t bytes_written() const { return to_stdout_ ? stream_.written() : layout_.size(); }

  // Puts the file in place. A file that cannot be renamed is kept under its
  // temporary name, which the error gives.
  std::string commit() {
    if (to_stdout_) return drain();
    // A file that took the first one's place is the one to sync; the rename
    // goes by the name.
    std::string error = replacement_ ? replacement_->finish_writing() : "";
    if (error.empty()) error = file_.finish_writing();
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
  std::string carry_out(const std::vector<FileStep>& steps) {
    int to_fd = fd_;
    for (const FileStep& step : steps) {
      std::string error;
      switch (step.kind) {
        case FileStep::Kind::write:
          error = write_at(to_fd, step.bytes, static_cast<off_t>(step.offset));
          break;
        case FileStep::Kind::next_file:
          next_ = std::make_unique<TemporaryFile>();
          error = next_->create(target_, options_);
          to_fd = next_->fd();
          break;
        case FileStep::Kind::copy:
          error = copy_between(fd_, step.from, step.length, to_fd, step.offset);
          break;
        case FileStep::Kind::take_place:
          if (rename(next_->name().c_str(), file_.name().c_str()) != 0) {
            error = errno_failure("cannot replace the temporary file");
            break;
          }
          // The name is file_'s now, and so is what the rename at the end moves.
          next_->keep();
          replacement_ = std::move(next_);
          fd_ = replacement_->fd();
          break;
      }
      if (!error.empty()) return error;
    }
    return "";
  }

  std::string path_;
  std::string target_;  // the file that path_ names, once prepared
  bool to_stdout_;
  mode_t new_mode_ = 0644;
  struct stat old_file_ {};
  TemporaryFile::Options options_;
  TemporaryFile file_;
  std::unique_ptr<TemporaryFile> next_;         // being built to take file_'s place
  std::unique_ptr<TemporaryFile> replacement_;  // what file_'s name names once one did
  int fd_ = -1;                                 // the file written to
  RecordingLayout layout_;
  StreamOutput stream_;
  uint64_t appended_ = 0;            // the bytes handed to stream_
  std::deque<uint64_t> event_ends_;  // where the events not yet written end in the stream
};

// The library for one recording, with the recorder as its input handler,
// torn down on every path in the order that its contract asks for: the
// device stopped if it runs, the handler unregistered, the library shut
// down and deleted. Once that is done no event reaches the recorder any more.
class Session {
 public:
  explicit Session(Recorder& recorder) : core_(new Core()) {
    init_ = Clock::now();
    core_->init();
    core_->set_input_handler(&recorder);
  }
  ~Session() { end(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Core& core() { return *core_; }
  // When the library was initialised, which presence steps count from.
  Clock::time_point init() const { return init_; }
  void start(const connected_device_info& device) {
    core_->start(device.id, device.address);
    running_ = device;
  }
  void end() {
    if (!core_) return;
    if (running_) core_->stop(running_->id, running_->address);
    core_->set_input_handler(nullptr);
    core_->shutdown();
    core_.reset();
  }

 private:
  std::unique_ptr<Core> core_;
  Clock::time_point init_;
  std::optional<connected_device_info> running_;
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
  Progress& progress;
  Clock::time_point init;   // the library's init, which presence steps count from
  Clock::time_point start;  // the device's, which events count from
};

// Formats the events; standard output is told where each one ends.
void add_events(ScenarioText& text, Output& output, const std::vector<RecordedEvent>& events) {
  for (const RecordedEvent& event : events) {
    text.add(event);
    output.event_ends(text.text().size());
  }
}

// Looks at the device's presence and notes a change of its status as a
// presence step; true when there was one. `stepped` tells whether any step
// has been noted yet.
bool follow_presence(Recording& recording, Device& device, bool& stepped) {
  std::vector<connected_device_info> devices;
  const Clock::time_point now = Clock::now();
  recording.core.update_devices(&devices);
  const std::optional<uint32_t> status = pair_status(devices, device.info.id, device.info.address);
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
// Standard output is never waited for longer than a tenth of a second at a
// time: while it is far behind, the events are left in the recorder's ring.
std::string record_until_stop(Recording& recording, Device& device,
                              const std::atomic<bool>& stop_requested,
                              std::optional<Clock::time_point> deadline) {
  std::vector<RecordedEvent> events;
  Clock::time_point next_poll = recording.start + kPresencePoll;
  bool stepped = false;
  Output& output = recording.output;
  while (!stop_requested.load()) {
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) break;
    recording.progress.update(now, recording.text.events(), output.bytes_written());
    bool changed = false;
    if (now >= next_poll) {
      changed = follow_presence(recording, device, stepped);
      // Its last step goes out with the closing text.
      if (!device.status) break;
      next_poll = now + kPresencePoll;
    }
    Clock::time_point until = std::min(now + kWritePeriod, next_poll);
    if (deadline) until = std::min(until, *deadline);
    if (output.waiting()) {
      output.wait_writable(until);
      if (std::string error = output.flush(); !error.empty()) return error;
      if (output.behind()) continue;
      recording.recorder.take(events, Clock::now());
    } else {
      recording.recorder.take(events, until);
    }
    add_events(recording.text, output, events);
    if (events.empty() && !changed) continue;
    std::string error = output.write(recording.text, false);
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

// Paths and names in it are outside text: shown so that none can end the line.
void report(const std::string& line) {
  std::cerr << "tolvo-record: " << printable(line) << std::endl;
}

// The wall-clock time now, UTC, to the millisecond: "2027-01-04T11:34:33.123Z".
std::string utc_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm fields{};
  gmtime_r(&now.tv_sec, &fields);
  char text[64];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  std::snprintf(text + length, sizeof text - length, ".%03ldZ", now.tv_nsec / 1'000'000);
  return text;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

RecordingInfo info_of(const Options& options, const connected_device_info& device) {
  return {std::string("tolvo-record ") + TOLVO_VERSION, utc_now(), host_name(), device,
          options.command_line};
}

// The events that found the recorder's ring full, and when.
std::string lost_line(const LostEvents& lost) {
  auto seconds = [](int64_t ns) { return seconds_text(std::chrono::nanoseconds(ns)); };
  return "the recording is incomplete: " + std::to_string(lost.count) + " events lost between " +
         seconds(lost.first_ns) + " and " + seconds(lost.last_ns) +
         " seconds, as the output could not keep up";
}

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
  if (std::string error = output.prepare(); !error.empty()) {
    report(output.name() + ": " + error);
    return 1;
  }

  Recorder recorder;
  Session session(recorder);
  Core& core = session.core();
  std::vector<connected_device_info> devices;
  core.update_devices(&devices);
  const connected_device_info* found = device_at(devices, options.address);
  if (found == nullptr) {
    session.end();
    report("no device at address " + hex(options.address));
    return 1;
  }
  Device device{*found, pair_status(devices, found->id, found->address)};
  ScenarioText text(device.info, read_parameters(core, device.info.id, options.params),
                    info_comments(info_of(options, device.info)));
  // Made only now: a scenario that the library refused, or no device, leaves
  // nothing behind.
  std::string error = output.open();
  if (error.empty()) error = output.write(text, false);

  Progress progress;
  Clock::time_point start = Clock::now();
  Clock::time_point stopped = start;
  if (error.empty()) {
    recorder.set_start(start);
    progress.set_start(start);
    session.start(device.info);
    output.console() << "* Recording "
                     << device_line(printable(device.info.name), device.info.id,
                                    device.info.address)
                     << " to " << printable(output.name()) << std::endl;
    Recording recording{recorder, core, output, text, progress, session.init(), start};
    error = record_until_stop(recording, device, stop_requested, deadline_of(options, start));
    stopped = Clock::now();
  }
  session.end();

  std::vector<RecordedEvent> rest;
  recorder.take_rest(rest);
  const LostEvents lost = recorder.lost();
  if (error.empty()) {
    add_events(text, output, rest);
    error = output.write(text, true);
  }
  if (error.empty()) {
    error = output.commit();
  } else {
    output.discard();
  }
  progress.end(Clock::now(), text.events(), output.bytes_written());
  if (!error.empty()) {
    report(output.name() + ": " + error);
    // What a stream that was cut off did hold is the reader's.
    if (lost.count > 0 && options.file == "-") report(lost_line(lost));
    return 1;
  }
  if (!device.status) output.console() << "* Device no longer connected" << std::endl;
  output.console() << "* Wrote " << text.events() << " events over "
                   << seconds_text(stopped - start) << " seconds to " << printable(output.name())
                   << std::endl;
  if (lost.count > 0) {
    report(lost_line(lost));
    return 1;
  }
  return device.status ? 0 : kExitDeviceGone;
}

}  // namespace tolvo::record
