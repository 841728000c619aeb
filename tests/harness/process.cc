#include "tests/harness/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tolvo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Sanitizer settings pass through so that instrumented builds report the same
// way in the child; the programs themselves read no environment.
const char* const kPassedThrough[] = {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                      "LSAN_OPTIONS"};

std::vector<std::string> child_environment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all = env;
  for (const char* name : kPassedThrough) {
    const char* value = std::getenv(name);
    if (value != nullptr && all.count(name) == 0) all[name] = value;
  }
  if (all.count("PATH") == 0) all["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> entries;
  entries.reserve(all.size());
  for (const auto& [name, value] : all)
    entries.push_back(std::string(name).append("=").append(value));
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads errno, so it must still hold the error of the call that failed.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(const char* cwd, int out_fd, int err_fd, char* const* argv,
                             char* const* envp) {
  // A blocked signal mask survives exec; without this the child could start with the very stop
  // signals blocked that a test sends.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals stay ignored across exec, so they are put back to their defaults here.
  for (int signo : {SIGINT, SIGTERM, SIGABRT, SIGPIPE, SIGHUP, SIGQUIT}) signal(signo, SIG_DFL);
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0) dup2(null_fd, 0);
  // The copies made by dup2 do not carry O_CLOEXEC: descriptors 1 and 2 survive the exec while the
  // original pipe ends close.
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  if (cwd != nullptr && chdir(cwd) != 0) {
    const char msg[] = "harness: cannot change to the working directory\n";
    (void)!write(2, msg, sizeof msg - 1);
    // _exit rather than exit, so that stdio buffers copied from the parent are not flushed a
    // second time and its exit handlers do not run.
    _exit(127);
  }
  // Returns only on failure. There is no PATH search, and a relative argv[0] is resolved against
  // the directory just changed to.
  execve(argv[0], argv, envp);
  const char msg[] = "harness: exec failed\n";
  (void)!write(2, msg, sizeof msg - 1);
  _exit(127);
}

// Reads all that the pipe holds now; closes it and sets `fd` to -1 at its end.
void read_some(int& fd, std::string& into) {
  // The descriptor must be non-blocking: the loop ends on EAGAIN, and a blocking read would hang
  // here while the child is alive but silent.
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close(fd);  // end of file or a hard error: nothing more will come
    fd = -1;
    return;
  }
}

// Shrinks the pipe to its least and fills it, so that the child's first
// write blocks; the descriptor is left blocking, as the child would get it.
void fill_pipe(int write_fd) {
  fcntl(write_fd, F_SETPIPE_SZ, 4096);
  const int flags = fcntl(write_fd, F_GETFL);
  fcntl(write_fd, F_SETFL, flags | O_NONBLOCK);
  const std::string filler(4096, '.');
  while (::write(write_fd, filler.data(), filler.size()) > 0) {
  }
  const std::string one(1, '.');
  while (::write(write_fd, one.data(), one.size()) > 0) {
  }
  fcntl(write_fd, F_SETFL, flags);
}

// Never negative, since poll takes a negative timeout as "wait for ever". Fractions are cut off:
// 0.7 ms left gives 0.
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// A child killed at the deadline reads "timed out (killed by signal 9)".
std::string describe(const ProcessResult& result) {
  std::string text;
  if (result.exited)
    text = "exited " + std::to_string(result.exit_status);
  else
    text = "killed by signal " + std::to_string(result.term_signal);
  if (result.timed_out) text = "timed out (" + text + ")";
  return text;
}

Process::Process(const ProcessOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("Process: empty argv");
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> argv_ptrs = pointers_to(argv);
  std::vector<char*> env_ptrs = pointers_to(env);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe2");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    fail("pipe2");
  }
  // Closed before the fork, so that no process holds the read end at any
  // moment and even the child's first write finds the reader gone.
  if (options.stdout_reader_gone) close(out_pipe[0]);
  if (options.stdout_stalled) fill_pipe(out_pipe[1]);
  const int child_err =
      options.stdout_stalled && options.stderr_stalled_too ? out_pipe[1] : err_pipe[1];
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0)
    exec_child(options.cwd.empty() ? nullptr : options.cwd.c_str(), out_pipe[1], child_err,
               argv_ptrs.data(), env_ptrs.data());
  close(out_pipe[1]);
  close(err_pipe[1]);
  err_fd_ = err_pipe[0];
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  if (options.stdout_stalled) {
    stalled_fd_ = out_pipe[0];
  } else if (!options.stdout_reader_gone) {
    out_fd_ = out_pipe[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  }
}

Process::~Process() {
  if (!wait_status_ && pid_ > 0) kill_and_reap();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  if (stalled_fd_ >= 0) close(stalled_fd_);
}

// Once the child is reaped its pid may belong to another process, so nothing is sent any more.
void Process::send_signal(int signo) {
  if (!wait_status_) kill_child(signo);
}

void Process::kill_child(int signo) {
  kill(pid_, signo);
  // Only these three count as stops that may be repeated. A repeat passes through here too and
  // restarts the two-second interval.
  if (signo == SIGINT || signo == SIGTERM || signo == SIGABRT) {
    last_stop_ = signo;
    last_stop_at_ = Clock::now();
  }
}

// ThreadSanitizer runs a signal handler only at the thread's next intercepted
// call, and under load it now and then never runs it: in such a build a stop
// that has not ended the child within two seconds goes out again. Elsewhere no
// signal is lost, and every test stands on its first one.
void Process::resend_lost_stop() {
#if defined(__SANITIZE_THREAD__)
  if (last_stop_ != 0 && Clock::now() - last_stop_at_ >= milliseconds(2000)) kill_child(last_stop_);
#endif
}

const std::string& Process::out_so_far() {
  drain(milliseconds(0));
  return out_;
}

// Waits until either pipe has something or `max_wait` is over, so it can return early; callers
// loop on their own deadline.
void Process::drain(milliseconds max_wait) {
  pollfd fds[2];
  nfds_t count = 0;
  if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
  if (count == 0) {
    // Both pipes are closed; still honour the wait so callers' loops do not spin.
    if (max_wait.count() > 0) poll(nullptr, 0, static_cast<int>(max_wait.count()));
    return;
  }
  // A timeout and an interrupted poll both count as "nothing yet". Otherwise both pipes are read,
  // even if only one is ready, which works because they are non-blocking.
  if (poll(fds, count, static_cast<int>(max_wait.count())) <= 0) return;
  if (out_fd_ >= 0) read_some(out_fd_, out_);
  if (err_fd_ >= 0) read_some(err_fd_, err_);
}

// SIGKILL cannot be caught or ignored, so the blocking waitpid that follows does not depend on the
// child's cooperation.
void Process::kill_and_reap() {
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  wait_status_ = status;
}

// A child can be reaped only once, so the status is kept and later calls answer from it. With
// WNOHANG a running child gives 0, which leaves the status unset.
bool Process::reap() {
  if (wait_status_) return true;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) wait_status_ = status;
  return wait_status_.has_value();
}

// Needs `wait_status_` to be set: call it only after reap() has returned true or after
// kill_and_reap().
void Process::finish(bool timed_out) {
  // The child has gone; whatever it wrote is in the pipes. A grandchild could
  // keep them open, so the read is bounded.
  auto deadline = Clock::now() + milliseconds(2000);
  while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < deadline) drain(milliseconds(50));
  ProcessResult result;
  int status = *wait_status_;
  result.exited = WIFEXITED(status);
  if (result.exited) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  result.timed_out = timed_out;
  result.out = out_;
  result.err = err_;
  result_ = result;
}

bool Process::wait_for_line(const std::string& path, const std::string& prefix,
                            milliseconds timeout, int occurrence) {
  // A timeout returns false and leaves the child running. Lines are counted from the start of the
  // file, so `occurrence` 2 means the second match in the whole trace.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Test the file after reaping, so a line written just before the end still counts.
    bool ended = reap();
    if (count_lines(read_lines(path), prefix) >= occurrence) return true;
    if (ended || Clock::now() >= deadline) return false;
    resend_lost_stop();
    // Draining while waiting keeps the child from blocking on a full pipe before it writes the
    // awaited line.
    drain(milliseconds(std::min(5, ms_until(deadline))));
  }
}

ProcessResult Process::wait(milliseconds timeout, const std::vector<SignalPlan>& signals) {
  // A later call returns the first result again and ignores its own timeout and signals.
  if (result_) return *result_;
  auto deadline = Clock::now() + timeout;
  auto started = Clock::now();
  // When each plan is due; unset while its trace line has not appeared.
  std::vector<std::optional<Clock::time_point>> due(signals.size());
  std::vector<bool> sent(signals.size(), false);
  for (size_t i = 0; i < signals.size(); ++i)
    if (signals[i].trace_line.empty()) due[i] = started + signals[i].delay;

  while (!reap()) {
    if (Clock::now() >= deadline) {
      kill_and_reap();
      finish(true);
      return *result_;
    }
    for (size_t i = 0; i < signals.size(); ++i) {
      const SignalPlan& plan = signals[i];
      if (sent[i]) continue;
      // The delay counts from the moment the line is noticed, not from when it was written. With
      // "start " and 100 ms, a line seen at 340 ms makes the signal due at 440 ms. A plan not yet
      // due when the child ends is never sent.
      if (!due[i] && count_lines(read_lines(plan.trace_path), plan.trace_line) >= plan.occurrence)
        due[i] = Clock::now() + plan.delay;
      if (due[i] && Clock::now() >= *due[i]) {
        kill_child(plan.signo);
        sent[i] = true;
      }
    }
    resend_lost_stop();
    // The cap of 5 ms sets how often the trace file and the child's state are looked at when there
    // is no output.
    drain(milliseconds(std::min(5, ms_until(deadline))));
  }
  finish(false);
  return *result_;
}

// The condition is tested at least once, even with a timeout of zero.
bool eventually(const std::function<bool()>& condition, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    poll(nullptr, 0, 5);
  }
  return true;
}

ProcessResult run_process(const ProcessOptions& options, const std::vector<SignalPlan>& signals,
                          milliseconds timeout) {
  Process process(options);
  return process.wait(timeout, signals);
}

// Call before options(), which passes the path on. An empty text still names a scenario file,
// unlike never calling this.
void ProgramCase::scenario(const std::string& text) {
  scenario_path_ = dir_.file("scenario.cfg");
  write_file(scenario_path_, text);
}

ProcessOptions ProgramCase::options(const std::vector<std::string>& args) const {
  ProcessOptions options;
  options.argv = {program_};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"TOLVO_SIM_TRACE", trace_path()}};
  if (!scenario_path_.empty()) options.env["TOLVO_SIM_SCENARIO"] = scenario_path_;
  // Constructed, not assigned from a literal: GCC 12 at -O3 takes that
  // assignment for an overlapping copy (-Werror=restrict).
  if (clock_trace_) options.env.insert_or_assign("TOLVO_SIM_TRACE_CLOCK", std::string("1"));
  options.cwd = dir_.path();
  return options;
}

namespace {

[[noreturn]] void send_and_exit(int fd, char kind, const std::string& text) {
  std::string message = kind + text;
  const char* data = message.data();
  size_t left = message.size();
  while (left > 0) {
    ssize_t written = write(fd, data, left);
    if (written <= 0) break;
    data += written;
    left -= static_cast<size_t>(written);
  }
  _exit(0);
}

std::string private_mount_namespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private failed: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace

ChildResult run_in_child(bool private_mounts, const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {std::string("pipe failed: ") + std::strerror(errno), ""};
  pid_t child = fork();
  if (child < 0) return {std::string("fork failed: ") + std::strerror(errno), ""};
  if (child == 0) {
    close(pipe_fds[0]);
    if (private_mounts) {
      std::string why = private_mount_namespace();
      if (!why.empty()) send_and_exit(pipe_fds[1], 'S', why);
    }
    send_and_exit(pipe_fds[1], 'V', body());
  }
  close(pipe_fds[1]);
  std::string message;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    message.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (message.empty()) return {"", "the child died with status " + std::to_string(status)};
  if (message[0] == 'S') return {message.substr(1), ""};
  return {"", message.substr(1)};
}

std::string limit_address_space(size_t bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static_cast<void>(bytes);
  return "";
#else
  const rlimit limit{bytes, bytes};
  return setrlimit(RLIMIT_AS, &limit) == 0 ? "" : "setrlimit failed";
#endif
}

}  // namespace tolvo::test
