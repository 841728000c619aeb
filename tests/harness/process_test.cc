/*
 * Runs short shell scripts as children and compares the ProcessResult with what each script must
 * have done. shell() builds the options, a test may change them, and run_process() or a Process
 * carries them out. Scripts that must keep step with a signal or a wait write marker lines to a
 * trace file in a TestDir. The last two tests start no child and check the directory, file and
 * trace helpers.
 */
#include "tests/harness/process.h"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace tolvo::test {
namespace {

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

// The shell holds both pipes open until it exits, so a runner that read one stream to its end
// before the other would leave the script blocked on a full pipe.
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
  setenv("TOLVO_HARNESS_LEAK", "1", 1);
  // ${PATH:+path} prints the word path for any PATH that is not empty, and a leaked variable would
  // fill the first brackets. pwd -P resolves links, hence canonical() on the expected side.
  ProcessOptions options = shell("echo \"[$TOLVO_HARNESS_LEAK][$GIVEN][${PATH:+path}]\"; pwd -P");
  options.env = {{"GIVEN", "yes"}};
  options.cwd = dir.path();
  ProcessResult r = run_process(options);
  unsetenv("TOLVO_HARNESS_LEAK");
  EXPECT_EQ(r.out, "[][yes][path]\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

// The first write already finds no reader: the shell's echo raises SIGPIPE,
// or, with SIGPIPE ignored, fails with EPIPE.
TEST(HarnessProcess, AGoneStdoutReaderFailsEveryWriteFromTheFirst) {
  ProcessOptions options = shell("echo first");
  options.stdout_reader_gone = true;
  EXPECT_EQ(describe(run_process(options)), "killed by signal " + std::to_string(SIGPIPE));
  // With PIPE ignored the shell outlives the failed echo and takes the || branch; its own
  // complaint goes to /dev/null, so standard error holds "failed" alone.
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
  // exec puts sleep in the shell's place, so the kill reaches it directly and no grandchild keeps
  // the pipes open.
  ProcessResult r = run_process(shell("exec sleep 30"), {}, milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(HarnessProcess, SignalAfterDelayReachesAChildWithDefaultDispositions) {
  // The default bound of 20 s is below the sleep's 30, so a lost signal would show as a time-out.
  ProcessResult r = run_process(shell("exec sleep 30"), {{SIGTERM, milliseconds(100)}});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGTERM);
}

// The single quotes put off expanding $stage until the trap runs, so the log tells when the signal
// came. The shell runs a trap only after its foreground command ends, hence ten short sleeps
// instead of a long one.
TEST(HarnessProcess, SignalIsSentOnlyAfterTheTraceLineAppears) {
  TestDir dir;
  std::string trace = dir.file("trace");
  // The child notes each SIGUSR1 and writes the awaited line only at its second step.
  std::string script = "stage=before; trap 'echo got $stage >> " + trace +
                       ".sig' USR1; echo a >> " + trace + "; sleep 0.3; echo ready >> " + trace +
                       "; stage=after" + "; for i in 1 2 3 4 5 6 7 8 9 10; do sleep 0.1; done";
  // The 50 ms let the shell get from writing the line to stage=after.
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
  // The second x comes after about 0.2 s and "last" 0.3 s later, so the output read in between is
  // "first" alone.
  EXPECT_TRUE(p.wait_for_line(trace, "x", milliseconds(5000), 2));
  EXPECT_EQ(p.out_so_far(), "first\n");
  EXPECT_FALSE(p.wait_for_line(trace, "x", milliseconds(5000), 3));
  ProcessResult r = p.wait(milliseconds(5000));
  EXPECT_EQ(describe(r), "exited 0");
  EXPECT_EQ(r.out, "first\nlast\n");
}

TEST(HarnessTestDir, IsFreshAndRemovedAfterAPassingTest) {
  std::string path;
  {
    // The inner scope destroys the directory before the last check, which needs the copied path.
    TestDir dir;
    path = dir.path();
    EXPECT_TRUE(std::filesystem::is_empty(path));
    write_file(dir.file("sub/file"), "one\ntwo\n\nthree");
    EXPECT_EQ(read_file(dir.file("sub/file")), "one\ntwo\n\nthree");
    EXPECT_EQ(read_lines(dir.file("sub/file")),
              (std::vector<std::string>{"one", "two", "", "three"}));
    EXPECT_EQ(read_file(dir.file("missing")), "");
    write_file(dir.file("b"), "");
    write_file(dir.file("a"), "");
    EXPECT_EQ(list_dir(path), (std::vector<std::string>{"a", "b", "sub"}));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(HarnessTrace, HelpersFindViolationsCountPrefixesAndStripTheClock) {
  TestDir dir;
  write_file(dir.file("trace"), "init t=5\nstart 0x1 0x2\nviolation start while 0x1 0x2 runs\n");
  EXPECT_EQ(trace_violations(dir.file("trace")),
            std::vector<std::string>{"violation start while 0x1 0x2 runs"});
  std::vector<std::string> lines = read_lines(dir.file("trace"));
  // The violation line contains "start " too, but not at its beginning, so it does not count.
  EXPECT_EQ(count_lines(lines, "start "), 1);
  EXPECT_EQ(count_lines(lines, "stop "), 0);
  EXPECT_EQ(strip_clock("init t=5"), "init");
  EXPECT_EQ(strip_clock("stop 0x1 0x2 delivered=3 dropped=0"),
            "stop 0x1 0x2 delivered=3 dropped=0");
  EXPECT_EQ(clock_stamp_us("init t=5"), 5);
  EXPECT_EQ(clock_stamp_us("stop 0x1 0x2 delivered=3 dropped=0"), -1);

  // The delivery thread's idle line goes, with or without its stamp.
  write_file(dir.file("trace"),
             "start 0x1 0x2 t=7\nidle 0x1 0x2 delivered=0 elapsed_us=0 t=8\nstop 0x1 0x2 "
             "delivered=0 dropped=0 t=9\nidle 0x3 0x4 delivered=0 elapsed_us=0\n");
  EXPECT_EQ(strip_clocks(trace_without_idle(dir.file("trace"))),
            (std::vector<std::string>{"start 0x1 0x2", "stop 0x1 0x2 delivered=0 dropped=0"}));
}

}  // namespace
}  // namespace tolvo::test
