// A small process runner for end-to-end tests of the real programs.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolvo::test {

using std::chrono::milliseconds;

struct ProcessOptions {
  std::vector<std::string> argv;              // argv[0] is the program's path
  std::map<std::string, std::string> env;     // the child's whole environment (PATH is added)
  std::string cwd;                            // empty: the test's own working directory
};

struct ProcessResult {
  bool exited = false;    // ended by exit(); false: killed by a signal (or timed out)
  int exit_status = -1;   // when exited
  int term_signal = 0;    // when killed by a signal
  bool timed_out = false; // the time bound ran out and the child was killed
  std::string out;        // standard output, captured apart from
  std::string err;        // standard error
};

// A signal to send while the process runs: `delay` after start, or, when
// `trace_line` is set, `delay` after a line starting with it appears in the
// trace file `trace_path`.
struct SignalPlan {
  int signo;
  milliseconds delay{0};
  std::string trace_line;
  std::string trace_path;
};

class Process {
 public:
  explicit Process(const ProcessOptions& options);  // starts the child
  ~Process();  // kills and reaps a child still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int signo);
  // Waits until the file holds a line that starts with `prefix` (counting
  // `occurrence` such lines). False on time-out or when the child ended first.
  bool wait_for_line(const std::string& path, const std::string& prefix, milliseconds timeout,
                     int occurrence = 1);
  // Waits for the end, killing the child with SIGKILL past `timeout`.
  ProcessResult wait(milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  void drain(bool block);
  std::optional<ProcessResult> result_;
};

// Runs to the end with the given signals, bounded by `timeout`.
ProcessResult run_process(const ProcessOptions& options, const std::vector<SignalPlan>& signals = {},
                          milliseconds timeout = milliseconds(20000));

// A fresh directory for one test, removed afterwards unless the test failed.
class TestDir {
 public:
  TestDir();
  ~TestDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
std::vector<std::string> read_lines(const std::string& path);

}  // namespace tolvo::test
