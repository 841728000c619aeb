// A small process runner for end-to-end tests of the real programs, and
// forked children for what must not touch the test process.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/files.h"
#include "tests/harness/trace.h"

namespace tolvo::test {

using std::chrono::milliseconds;

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // The child's whole environment; PATH (or a default) and the sanitizers'
  // options come from the test's own unless given here.
  std::map<std::string, std::string> env;
  std::string cwd;  // empty: the test's own working directory
  // Standard output is a pipe whose reader has already gone, as in
  // "program | head -0": every write to it fails (or raises SIGPIPE).
  bool stdout_reader_gone = false;
  // Standard output is a full pipe that nobody reads, as with "program |
  // less" once the pager waits for a key: every write to it blocks. With
  // stderr_stalled_too, standard error is that pipe too. Nothing of either is
  // captured.
  bool stdout_stalled = false;
  bool stderr_stalled_too = false;
};

struct ProcessResult {
  bool exited = false;     // ended by exit(); false: killed by a signal (or timed out)
  int exit_status = -1;    // when exited
  int term_signal = 0;     // when killed by a signal
  bool timed_out = false;  // the time bound ran out and the child was killed
  std::string out;         // standard output, captured apart from
  std::string err;         // standard error
};

// "exited 0", "killed by signal 11", "timed out (killed by signal 9)": for
// failure messages.
std::string describe(const ProcessResult& result);

// A signal to send while the process runs: `delay` after start, or, when
// `trace_line` is set, `delay` after the `occurrence`-th line starting with it
// appears in the trace file `trace_path`. A plan whose line never appears is
// never carried out.
struct SignalPlan {
  int signo;
  milliseconds delay{0};
  std::string trace_line{};
  std::string trace_path{};
  int occurrence = 1;
};

class Process {
 public:
  explicit Process(const ProcessOptions& options);  // starts the child
  ~Process();                                       // kills and reaps a child still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int signo);
  // What the child has written to standard output so far (what it flushed).
  const std::string& out_so_far();
  // Waits until the file holds a line that starts with `prefix` (counting
  // `occurrence` such lines). False on time-out or when the child ended first.
  bool wait_for_line(const std::string& path, const std::string& prefix, milliseconds timeout,
                     int occurrence = 1);
  // Waits for the end, carrying out `signals` on the way and killing the child
  // with SIGKILL past `timeout` (counted from this call).
  ProcessResult wait(milliseconds timeout, const std::vector<SignalPlan>& signals = {});

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int stalled_fd_ = -1;  // the read end of a stalled pipe, which nothing reads
  std::string out_, err_;
  std::optional<int> wait_status_;  // set once the child is reaped
  // The last stop signal sent and when, for resend_lost_stop.
  int last_stop_ = 0;
  std::chrono::steady_clock::time_point last_stop_at_;
  std::optional<ProcessResult> result_;

  // Reads what the pipes hold, waiting up to `max_wait` for the first bytes.
  void drain(milliseconds max_wait);
  void kill_child(int signo);
  void resend_lost_stop();
  // Reaps the child if it has ended; true once it has.
  bool reap();
  void kill_and_reap();
  // After the child has ended: reads the pipes to their end.
  void finish(bool timed_out);
};

// Polls `condition` every few milliseconds until it holds; false when
// `timeout` ran out first. The bound only keeps a fault from hanging a test.
bool eventually(const std::function<bool()>& condition, milliseconds timeout);

// Runs to the end with the given signals, bounded by `timeout`.
ProcessResult run_process(const ProcessOptions& options,
                          const std::vector<SignalPlan>& signals = {},
                          milliseconds timeout = milliseconds(20000));

struct ChildResult {
  std::string skipped;  // why the child could not set itself up; empty when it ran
  std::string value;    // what `body` returned
};

// Runs `body` in a forked child and hands back what it returned. With
// `private_mounts` the child first moves into a mount namespace of its own, so
// that what it mounts vanishes with it.
ChildResult run_in_child(bool private_mounts, const std::function<std::string()>& body);

// Limits this process's address space to `bytes` (for a child of
// run_in_child), unless it runs under a sanitizer, which reserves far more
// than that for itself. "" or what failed.
std::string limit_address_space(size_t bytes);

// Runs of one program through the simulated library, in a fresh directory of
// their own: the working directory, which holds the scenario and the trace.
class ProgramCase {
 public:
  explicit ProgramCase(std::string program) : program_(std::move(program)) {}

  const TestDir& dir() const { return dir_; }
  std::string trace_path() const { return dir_.file("trace"); }

  // A libconfig scenario for the simulator, in the directory; without one it
  // plays its demo.
  void scenario(const std::string& text);
  // Another file as the scenario, such as a recording; "": the demo again.
  void scenario_file(const std::string& path) { scenario_path_ = path; }
  // Each trace line carries its clock stamp (TOLVO_SIM_TRACE_CLOCK).
  void clock_trace() { clock_trace_ = true; }

  // The program with `args`, as set up so far.
  ProcessOptions options(const std::vector<std::string>& args) const;
  ProcessResult run(const std::vector<std::string>& args,
                    const std::vector<SignalPlan>& signals = {},
                    milliseconds timeout = milliseconds(20000)) const {
    return run_process(options(args), signals, timeout);
  }

  // A signal `delay` after the `occurrence`-th trace line starting with `line`.
  SignalPlan signal_after(int signo, const std::string& line, milliseconds delay,
                          int occurrence = 1) const {
    return {signo, delay, line, trace_path(), occurrence};
  }

  std::vector<std::string> main_trace() const { return trace_without_idle(trace_path()); }

 private:
  std::string program_;
  TestDir dir_;
  std::string scenario_path_;  // empty: the demo
  bool clock_trace_ = false;
};

}  // namespace tolvo::test
