/*
 * Runs short /bin/sh scripts through the process runner and checks what comes back: the captured
 * streams, the exit status or signal, time-outs, the environment and signal plans. The cases hand
 * a script to run_process and inspect its ProcessResult, except the last, which holds a Process to
 * look at it while it runs. Where timing matters, the script appends lines to a trace file in a
 * fresh TestDir, and a SignalPlan or wait_for_line watches that file.
 */
#include "tests/harness/process.h"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace tolvo::test {
namespace {

// The empty map and string are env and cwd: nothing added to the environment, and the test's own
// working directory.
ProcessOptions shell(const std::string& script) { return {{"/bin/sh", "-c", script}, {}, ""}; }

TEST(HarnessProcess, CapturesStdoutAndStderrApartAndTheExitStatus) {
  ProcessResult r = run_process(shell("echo out; echo err >&2; exit 3"));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(describe(r), "exited 3");
}

// The script finishes standard output before it starts on standard error, so a runner that read
// standard error to its end first would wait forever on a child blocked by a full pipe.
TEST(HarnessProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far beyond a pipe's buffer on both streams at once.
  ProcessResult r = run_process(
      shell("head -c 1000000 /dev/zero | tr '\\0' o; head -c 1000000 /dev/zero | tr '\\0' e >&2"));
  EXPECT_EQ(describe(r), "exited 0");
  EXPECT_EQ(r.out, std::string(1000000, 'o'));
  EXPECT_EQ(r.err, std::string(1000000, 'e'));
}

TEST(HarnessProcess, GetsOnlyTheGivenEnvironmentPlusPathAndTheWorkingDirectory) {
  TestDir dir;
  // Set in the test process itself, so an inherited environment would show up between the first
  // brackets.
  setenv("TOLVO_HARNESS_LEAK", "1", 1);
  ProcessOptions options = shell("echo \"[$TOLVO_HARNESS_LEAK][$GIVEN][${PATH:+path}]\"; pwd -P");
  options.env = {{"GIVEN", "yes"}};
  options.cwd = dir.path();
  ProcessResult r = run_process(options);
  unsetenv("TOLVO_HARNESS_LEAK");
  // pwd -P resolves symbolic links, so the expected path has to be canonical too.
  EXPECT_EQ(r.out, "[][yes][path]\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

// The first write already finds no reader: the shell's echo raises SIGPIPE,
// or, with SIGPIPE ignored, fails with EPIPE.
TEST(HarnessProcess, AGoneStdoutReaderFailsEveryWriteFromTheFirst) {
  ProcessOptions options = shell("echo first");
  options.stdout_reader_gone = true;
  EXPECT_EQ(describe(run_process(options)), "killed by signal " + std::to_string(SIGPIPE));
  // The shell's own complaint about the failed echo is discarded, which leaves "failed" alone on
  // standard error.
  options = shell("trap '' PIPE; echo first 2>/dev/null || echo failed >&2");
  options.stdout_reader_gone = true;
  ProcessResult r = run_process(options);
  EXPECT_EQ(describe(r), "exited 0");
  EXPECT_EQ(r.err, "failed\n");
}

TEST(HarnessProcess, DeathBySignalIsToldApartFromExit) {
  ProcessResult r = run_process(shell("kill -SEGV $$"));
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.term_signal, SIGSEGV);
  EXPECT_EQ(describe(r), "killed by signal 11");
}

TEST(HarnessProcess, TimeBoundKillsAHungChild) {
  // With exec the killed pid is sleep itself; a forked sleep would outlive the shell and hold the
  // output pipes open.
  ProcessResult r = run_process(shell("exec sleep 30"), {}, milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(HarnessProcess, SignalAfterDelayReachesAChildWithDefaultDispositions) {
  ProcessResult r = run_process(shell("exec sleep 30"), {{SIGTERM, milliseconds(100)}});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGTERM);
}

TEST(HarnessProcess, SignalIsSentOnlyAfterTheTraceLineAppears) {
  TestDir dir;
  std::string trace = dir.file("trace");
  // The child notes each SIGUSR1 and writes the awaited line only at its second step.
  std::string script = "stage=before; trap 'echo got $stage >> " + trace +
                       ".sig' USR1; echo a >> " + trace + "; sleep 0.3; echo ready >> " + trace +
                       "; stage=after" + "; for i in 1 2 3 4 5 6 7 8 9 10; do sleep 0.1; done";
  // The 50 ms let the script get from writing "ready" to stage=after. A shell runs a trap only
  // between foreground commands, hence the loop of short sleeps.
  SignalPlan plan{SIGUSR1, milliseconds(50), "ready", trace};
  ProcessResult r = run_process(shell(script), {plan});
  EXPECT_EQ(describe(r), "exited 0");
  EXPECT_EQ(read_lines(trace + ".sig"), std::vector<std::string>{"got after"});
  // A plan whose line never comes is never carried out.
  r = run_process(shell("sleep 0.2"), {{SIGKILL, milliseconds(0), "never", trace}});
  EXPECT_EQ(describe(r), "exited 0");
}

TEST(HarnessProcess, WaitForLineCountsOccurrencesAndGivesUpWhenTheChildEnds) {
  TestDir dir;
  std::string trace = dir.file("trace");
  Process p(shell("echo first; echo x >> " + trace + "; sleep 0.2; echo x >> " + trace +
                  "; sleep 0.3; echo last"));
  EXPECT_TRUE(p.wait_for_line(trace, "x", milliseconds(5000), 2));
  EXPECT_EQ(p.out_so_far(), "first\n");
  // The script writes just two such lines, so this wait ends with the child.
  EXPECT_FALSE(p.wait_for_line(trace, "x", milliseconds(5000), 3));
  ProcessResult r = p.wait(milliseconds(5000));
  EXPECT_EQ(describe(r), "exited 0");
  EXPECT_EQ(r.out, "first\nlast\n");
}

}  // namespace
}  // namespace tolvo::test
