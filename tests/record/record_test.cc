// tolvo-record end to end: the real program against the simulated library,
// its recordings replayed by the simulator into the viewer and into a second
// recording, and its failures on the way.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driver/events.h"
#include "tests/harness/files.h"
#include "tests/harness/process.h"
#include "tests/harness/trace.h"
#include "tests/sandbox/xserver.h"

namespace tolvo::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Every kind of event the board may send: pointer positions out of range and
// NaN, the cameras' three data kinds and an unknown one, key, status and
// unknown types, then the board's own motion stream with its camera data.
const char kRichScenario[] = R"(devices = (
  { id = 0x0B8C000E; address = 0x1A; name = "Vekta \"board\"";
    params = ( { name = "vekta.method"; value = 3; }, { name = "x.gain"; value = 0xFFFFFFFF; } );
    events = (
      { after = 0; type = 0; x = 0.5; y = 0.25; },
      { after = 5; type = 0; words = [ 0x7FC00000, 0xFFC00001, 0xDEADBEEF ]; },
      { after = 6; type = 0; x = 2.5; y = -1.0; },
      { after = 10.5; type = 3; kind = 1; a = 320; b = -100; },
      { after = 12; type = 3; kind = 2; a = 45.0; b = 30.5; },
      { after = 12; type = 3; kind = 3; a = 64; b = 0x7FFFFFFF; },
      { after = 13; type = 3; words = [ 9, 0x80000000, 0xFFFFFFFF ]; },
      { after = 20; type = 1; },
      { after = 21; type = 2; words = [ 1, 2, 3 ]; },
      { after = 22; type = 7; },
      { after = 23.125; type = 0xFFFFFFFF; words = [ 0x7F800000, 0, 1 ]; } );
    motion = { count = 60; interval_us = 2000; }; },
  { id = 0x0B8C0001; address = 0x2B; name = "Touch panel"; }
);
)";

// One recorded event, as the file says.
struct Event {
  long long after_us = 0;
  unsigned type = 0;
  unsigned words[3] = {0, 0, 0};
};

struct Recording {
  Lines comments;  // the comment lines at the top
  Lines head;      // the other lines before the events: the device and its parameters
  std::vector<Event> events;
};

Recording read_recording(const std::string& path) {
  Recording recording;
  bool in_events = false;
  for (const std::string& line : read_lines(path)) {
    // The end of the scenario: what follows, if anything, is a comment.
    if (line == ");") break;
    if (!in_events && line.starts_with("#")) {
      recording.comments.push_back(line);
      continue;
    }
    if (!in_events) {
      recording.head.push_back(line);
      in_events = line == "    events = (";
      continue;
    }
    long long ms = 0;
    unsigned us = 0;
    Event e;
    if (std::sscanf(line.c_str(), " { after = %lld.%3u; type = %u; words = [ 0x%x, 0x%x, 0x%x ]; }",
                    &ms, &us, &e.type, &e.words[0], &e.words[1], &e.words[2]) == 6) {
      e.after_us = ms * 1000 + us;
      recording.events.push_back(e);
    }
  }
  return recording;
}

// What the link at `path` says; "" when it is no link.
std::string read_link(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length < 0 ? "" : std::string(target, static_cast<size_t>(length));
}

class Record : public ::testing::Test {
 protected:
  std::string trace() const { return record_.trace_path(); }

  // `scenario` is a file, the original or a recording; "": the demo.
  ProcessOptions options(const std::vector<std::string>& args, const std::string& scenario) {
    record_.scenario_file(scenario);
    return record_.options(args);
  }

  // Records until the device has sent everything, then stops the recorder.
  ProcessResult record_all(const std::string& scenario, const std::string& file,
                           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"1a", file});
    std::remove(trace().c_str());
    Process recorder(options(args, scenario));
    EXPECT_TRUE(recorder.wait_for_line(trace(), "idle ", 30s)) << "no idle line";
    recorder.send_signal(SIGTERM);
    return recorder.wait(30s);
  }

  Lines main_trace() const { return record_.main_trace(); }

  ProcessResult in_private_mount(const std::string& prepare, const std::string& scenario);

  Lines files() const {
    Lines others;
    for (const std::string& name : list_dir(dir_.path()))
      if (name != "trace" && name != "scenario.cfg") others.push_back(name);
    return others;
  }

  ProgramCase record_{TOLVO_RECORD};
  const TestDir& dir_ = record_.dir();
};

TEST_F(Record, RecordingReplaysAsTheSameEventsInTheSameOrder) {
  write_file(dir_.file("scenario.cfg"), kRichScenario);
  const std::string first = dir_.file("first.scenario"), second = dir_.file("second.scenario");

  ProcessResult result = record_all(dir_.file("scenario.cfg"), first, {"--param", "x.gain"});
  EXPECT_EQ(describe(result), "exited 0");
  EXPECT_EQ(result.err, "");
  const std::regex out("\\* Recording Vekta \"board\" \\(id b8c000e, address 1a\\) to " + first +
                       "\n\\* Wrote 251 events over [0-9]+\\.[0-9]{3} seconds to " + first + "\n");
  EXPECT_TRUE(std::regex_match(result.out, out)) << result.out;
  EXPECT_EQ(
      main_trace(),
      (Lines{"init", "set_input_handler program", "update_devices 2",
             "get_parameter 0xb8c000e vekta.method 3", "get_parameter 0xb8c000e x.gain 4294967295",
             "start 0xb8c000e 0x1a", "stop 0xb8c000e 0x1a delivered=251 dropped=0",
             "set_input_handler null", "shutdown", "~Core"}));
  EXPECT_EQ(trace_violations(trace()), Lines{});

  // The replay lists the one recorded device, with its parameters.
  result = record_all(first, second, {"--param", "x.gain"});
  EXPECT_EQ(describe(result), "exited 0") << result.err;
  EXPECT_EQ(files(), (Lines{"first.scenario", "second.scenario"}));
  const Recording original = read_recording(first), replay = read_recording(second);
  EXPECT_EQ(replay.head, original.head);
  EXPECT_EQ(original.head[1],
            "  { id = 0xB8C000E; address = 0x1A; name = \"Vekta \\\"board\\\"\";");

  ASSERT_EQ(original.events.size(), 251u);
  ASSERT_EQ(replay.events.size(), original.events.size());
  // The scripted ones bit for bit, the first of the stream's four per step.
  const unsigned scripted[11][4] = {{EVENT_POINTER, 0x3F000000, 0x3E800000, 0},
                                    {EVENT_POINTER, 0x7FC00000, 0xFFC00001, 0xDEADBEEF},
                                    {EVENT_POINTER, 0x40200000, 0xBF800000, 0},
                                    {EVENT_DATA, DATA_CAMERA_POSITION, 320, 0xFFFFFF9C},
                                    {EVENT_DATA, DATA_CAMERA_ANGLE, 0x42340000, 0x41F40000},
                                    {EVENT_DATA, DATA_CAMERA_WIDTH, 64, 0x7FFFFFFF},
                                    {EVENT_DATA, 9, 0x80000000, 0xFFFFFFFF},
                                    {EVENT_KEY, 0, 0, 0},
                                    {EVENT_STATUS, 1, 2, 3},
                                    {7, 0, 0, 0},
                                    {0xFFFFFFFF, 0x7F800000, 0, 1}};
  for (size_t i = 0; i < 11; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(original.events[i].type, scripted[i][0]);
    for (int w = 0; w < 3; ++w) EXPECT_EQ(original.events[i].words[w], scripted[i][w + 1]);
  }
  EXPECT_EQ(original.events[11].type, EVENT_DATA);
  EXPECT_EQ(original.events[11].words[0], DATA_CAMERA_POSITION);
  EXPECT_EQ(original.events[14].type, EVENT_POINTER);
  EXPECT_GE(original.events[3].after_us, 10500);
  EXPECT_GE(original.events[10].after_us, 23125);

  // The replay delivers each event no sooner than its recorded time, and
  // later only by the simulator's delivery delay (bounded generously: the
  // machine is shared).
  for (size_t i = 0; i < original.events.size(); ++i) {
    SCOPED_TRACE(i);
    const Event &a = original.events[i], &b = replay.events[i];
    EXPECT_EQ(b.type, a.type);
    EXPECT_EQ(b.words[0], a.words[0]);
    EXPECT_EQ(b.words[1], a.words[1]);
    EXPECT_EQ(b.words[2], a.words[2]);
    EXPECT_GE(b.after_us, a.after_us);
    EXPECT_LE(b.after_us, a.after_us + 250'000);
    if (i > 0) {
      EXPECT_GE(a.after_us, original.events[i - 1].after_us);
    }
  }
}

// What the viewer last shows of the scenario, once everything is delivered.
Image final_window(const TestDir& dir, const Xvfb& xvfb, const std::string& scenario,
                   const std::string& name) {
  const std::string trace = dir.file("viewer-trace-" + name);
  Process viewer(
      {{TOLVO_SANDBOX},
       {{"DISPLAY", xvfb.display()}, {"TOLVO_SIM_SCENARIO", scenario}, {"TOLVO_SIM_TRACE", trace}},
       dir.path()});
  EXPECT_TRUE(viewer.wait_for_line(trace, "idle ", 30s)) << name;
  XClient client(xvfb.display());
  std::optional<WindowInfo> window = client.find_window("tolvo-sandbox", 30s);
  Image image;
  if (window) {
    image = client.capture(*window);
    save_png(dir.file(name + ".png"), image);
  }
  viewer.send_signal(SIGTERM);
  EXPECT_EQ(describe(viewer.wait(30s)), "exited 0") << name;
  return image;
}

TEST_F(Record, ViewerDrawsTheSameOnTheReplayAsOnTheOriginal) {
  write_file(dir_.file("scenario.cfg"), kRichScenario);
  const std::string recording = dir_.file("recording.scenario");
  EXPECT_EQ(describe(record_all(dir_.file("scenario.cfg"), recording)), "exited 0");

  Xvfb xvfb(dir_.file("xvfb.log"));
  const Image original = final_window(dir_, xvfb, dir_.file("scenario.cfg"), "original");
  const Image replay = final_window(dir_, xvfb, recording, "replay");
  ASSERT_EQ(original.width, 600);
  // The stream's last position and camera marks are on it, not a bare window.
  EXPECT_NE(std::count(original.pixels.begin(), original.pixels.end(), 0xFF0000u), 0);
  EXPECT_NE(std::count(original.pixels.begin(), original.pixels.end(), 0x00FF00u), 0);
  EXPECT_TRUE(replay == original) << "see original.png and replay.png in " << dir_.path();
}

TEST_F(Record, StopsOnEachStopSignalOrAfterTheDuration) {
  write_file(dir_.file("scenario.cfg"),
             "devices = ( { id = 0x1; address = 0x1a; name = \"P\";\n"
             "  motion = { count = 0; interval_us = 10000; }; } );\n");
  struct Case {
    const char* what;
    int signo;  // 0: none, --duration ends it
  } cases[] = {{"SIGINT", SIGINT},
               {"SIGTERM", SIGTERM},
               {"SIGHUP", SIGHUP},
               {"SIGABRT", SIGABRT},
               {"duration", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(trace().c_str());
    const std::string file = dir_.file(std::string(c.what) + ".scenario");
    std::vector<std::string> args = {"1a", file};
    if (c.signo == 0) args = {"--duration", "0.5", "1a", file};
    const auto before = std::chrono::steady_clock::now();
    std::vector<SignalPlan> plan;
    if (c.signo != 0) plan.push_back({c.signo, 300ms, "start ", trace()});
    ProcessResult result = run_process(options(args, dir_.file("scenario.cfg")), plan, 30000ms);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(describe(result), "exited 0");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(split_lines(result.out).size(), 2u) << result.out;
    // Within about the second of the polling.
    EXPECT_LT(took, 10s);
    Lines lines = main_trace();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[3], "start 0x1 0x1a");
    const Recording recording = read_recording(file);
    EXPECT_EQ(lines[4],
              "stop 0x1 0x1a delivered=" + std::to_string(recording.events.size()) + " dropped=0");
    EXPECT_GT(recording.events.size(), 5u);
    EXPECT_EQ(read_lines(file).back(), ");");
  }
}

// Status lines into a pipe whose reader has gone are lost, and cost nothing of
// the recording, unless the recording goes there too.
TEST_F(Record, AGoneReaderOfTheOutputCostsNoRecording) {
  write_file(dir_.file("scenario.cfg"),
             "devices = ( { id = 0x1; address = 0x1a; name = \"P\";\n"
             "  motion = { count = 0; interval_us = 10000; }; } );\n");
  const std::string file = dir_.file("rec.scenario");
  ProcessOptions run = options({"--duration", "0.5", "1a", file}, dir_.file("scenario.cfg"));
  run.stdout_reader_gone = true;
  const ProcessResult result = run_process(run, {}, 30000ms);
  EXPECT_EQ(describe(result), "exited 0");
  EXPECT_EQ(result.err, "");
  const Recording recording = read_recording(file);
  EXPECT_GT(recording.events.size(), 5u);
  EXPECT_EQ(read_lines(file).back(), ");");
  EXPECT_EQ(files(), (Lines{"rec.scenario"}));

  // With FILE "-" the recording itself has nowhere to go: it ends at once.
  run = options({"1a", "-"}, dir_.file("scenario.cfg"));
  run.stdout_reader_gone = true;
  const ProcessResult streamed = run_process(run, {}, 30000ms);
  EXPECT_EQ(describe(streamed), "exited 1");
  EXPECT_EQ(streamed.err, "tolvo-record: standard output: cannot write: Broken pipe\n");
  EXPECT_EQ(files(), (Lines{"rec.scenario"}));
}

// A stop that comes before the device starts, while the library's init
// takes its time, ends with the device started and stopped at once and the
// recording, of what came meanwhile, in place. SIGQUIT keeps its default.
TEST_F(Record, AStopBeforeTheStartKeepsAnEmptyRecordingAndSigquitKills) {
  write_file(dir_.file("scenario.cfg"),
             "init_delay_ms = 1500;\n"
             "devices = ( { id = 0x1; address = 0x1a; name = \"P\";\n"
             "  motion = { count = 0; interval_us = 10000; }; } );\n");
  const std::string file = dir_.file("rec");
  ProcessResult result =
      run_process(options({"1a", file}, dir_.file("scenario.cfg")), {{SIGHUP, 500ms}}, 30000ms);
  EXPECT_EQ(describe(result), "exited 0");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(std::regex_match(
      result.out,
      std::regex("\\* Recording P \\(id 1, address 1a\\) to " + file +
                 "\n\\* Wrote [0-9]+ events over 0\\.[0-4][0-9]{2} seconds to " + file + "\n")))
      << result.out;
  EXPECT_EQ(read_lines(file).back(), ");");
  EXPECT_EQ(files(), Lines{"rec"});
  EXPECT_EQ(trace_violations(trace()), Lines{});

  std::remove(trace().c_str());
  result = run_process(options({"1a", dir_.file("quit")}, dir_.file("scenario.cfg")),
                       {{SIGQUIT, 2000ms}}, 30000ms);
  EXPECT_EQ(result.term_signal, SIGQUIT) << describe(result);
}

TEST_F(Record, UsageErrorsTouchNothing) {
  const std::string usage =
      "Usage: tolvo-record [--param NAME]... [--duration SECONDS] ADDRESS FILE\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "tolvo-record: missing operands ADDRESS and FILE\n" + usage},
      {{"1a"}, "tolvo-record: missing operand FILE\n" + usage},
      {{"--verbose", "1a", "f"}, "tolvo-record: unknown option --verbose\n" + usage},
      {{"--duration", "soon", "1a", "f"},
       "tolvo-record: --duration needs a number of seconds above 0, not \"soon\"\n" + usage},
      {{"--duration", "0x10", "1a", "f"},
       "tolvo-record: --duration needs a number of seconds above 0, not \"0x10\"\n" + usage},
      {{"zz", "f"}, "tolvo-record: \"zz\" is not an address\n" + usage},
      {{"-d", "5", "1a", "f"}, "tolvo-record: unknown option -d\n" + usage},
      {{"-p", "x", "1a", "f"}, "tolvo-record: unknown option -p\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ProcessResult result = run_process(options(c.args, ""));
    EXPECT_EQ(describe(result), "exited 2");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(files(), Lines{});
    EXPECT_FALSE(read_file(trace()).size()) << "the library was touched";
  }
  ProcessResult help = run_process(options({"--help"}, ""));
  EXPECT_EQ(describe(help), "exited 0");
  EXPECT_EQ(help.out.substr(0, usage.size()), usage);
  EXPECT_EQ(help.err, "");
  ProcessResult version = run_process(options({"--version"}, ""));
  EXPECT_EQ(describe(version), "exited 0");
  EXPECT_TRUE(std::regex_match(version.out, std::regex("tolvo-record [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(read_file(trace()), "");
}

// A parameter that the library does not report is recorded as 0, with a
// warning; one it reports as 0 is not warned about.
TEST_F(Record, AParameterTheLibraryDoesNotReportIsWarnedAbout) {
  write_file(dir_.file("scenario.cfg"),
             "devices = ( { id = 0x1; address = 0x1a; name = \"P\";\n"
             "  params = ( { name = \"zero\"; value = 0; } ); } );\n");
  const std::string file = dir_.file("rec");
  ProcessResult result = run_process(
      options({"--duration", "0.2", "--param", "zero", "--param", "no.such", "1a", file},
              dir_.file("scenario.cfg")));
  EXPECT_EQ(describe(result), "exited 0");
  EXPECT_EQ(result.err,
            "tolvo-record: warning: the library reports no parameter no.such; recorded as 0\n");
  const Recording recording = read_recording(file);
  EXPECT_EQ(recording.head[2], "    params = ( { name = \"zero\"; value = 0; },");
  EXPECT_EQ(recording.head[3], "               { name = \"no.such\"; value = 0; } );");
}

// A scenario that the library refuses ends the program in its init, before
// any file is made.
TEST_F(Record, AScenarioTheLibraryRefusesLeavesNothing) {
  write_file(dir_.file("scenario.cfg"), "devices = ( { id = 0x1; address = 0x1a;\n");
  ProcessResult result = run_process(options({"1a", dir_.file("rec")}, dir_.file("scenario.cfg")));
  EXPECT_EQ(describe(result), "exited 2");
  EXPECT_EQ(result.err.rfind("tolvo-sim: ", 0), 0u) << result.err;
  EXPECT_EQ(files(), Lines{});
}

TEST_F(Record, NoDeviceAtTheAddressStartsNothing) {
  write_file(dir_.file("scenario.cfg"), kRichScenario);
  ProcessResult result =
      run_process(options({"0x3c", dir_.file("rec")}, dir_.file("scenario.cfg")));
  EXPECT_EQ(describe(result), "exited 1");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tolvo-record: no device at address 3c\n");
  EXPECT_EQ(files(), Lines{});
  EXPECT_EQ(main_trace(), (Lines{"init", "set_input_handler program", "update_devices 2",
                                 "set_input_handler null", "shutdown", "~Core"}));
}

TEST_F(Record, AnUnusableFileIsReportedBeforeTheLibraryIsTouched) {
  ASSERT_EQ(mkdir(dir_.file("a-directory").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir_.file("a-fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/null", dir_.file("a-link").c_str()), 0);
  struct Case {
    std::string file;
    std::string err;
  } cases[] = {
      {dir_.file("missing/rec"), "tolvo-record: " + dir_.file("missing/rec") +
                                     ": cannot create a temporary file in " + dir_.file("missing") +
                                     ": No such file or directory\n"},
      {dir_.file("a-directory"),
       "tolvo-record: " + dir_.file("a-directory") + ": is a directory\n"},
      // What is written through is never replaced by a regular file.
      {"/dev/null", "tolvo-record: /dev/null: is not a regular file\n"},
      {dir_.file("a-fifo"), "tolvo-record: " + dir_.file("a-fifo") + ": is not a regular file\n"},
      {dir_.file("a-link"), "tolvo-record: " + dir_.file("a-link") + ": is not a regular file\n"},
      {"/dev/stdout", "tolvo-record: /dev/stdout: is not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ProcessResult result = run_process(options({"1a", c.file}, ""));
    EXPECT_EQ(describe(result), "exited 1");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(files(), (Lines{"a-directory", "a-fifo", "a-link"}));
    EXPECT_EQ(read_file(trace()), "");
  }
  struct stat null_status {};
  ASSERT_EQ(stat("/dev/null", &null_status), 0);
  EXPECT_TRUE(S_ISCHR(null_status.st_mode));
}

// A link is written through, as /dev/stdout is when standard output is a
// file: the recording replaces the file that the link names, and the link
// stays a link. A dangling link is refused.
TEST_F(Record, ALinkIsWrittenThroughAndStays) {
  write_file(dir_.file("scenario.cfg"),
             "devices = ( { id = 0x1; address = 0x1a; name = \"P\";\n"
             "  motion = { count = 0; interval_us = 10000; }; } );\n");
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
  write_file(dir_.file("sub/target"), "old\n");
  ASSERT_EQ(symlink("sub/target", dir_.file("to-file").c_str()), 0);
  ASSERT_EQ(symlink("to-file", dir_.file("to-link").c_str()), 0);
  ASSERT_EQ(symlink("sub/new", dir_.file("dangling").c_str()), 0);
  struct Case {
    const char* link;
    const char* written;  // the file that holds the recording afterwards
  } cases[] = {{"to-file", "sub/target"}, {"to-link", "sub/target"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    write_file(dir_.file("sub/target"), "old\n");
    const std::string link_before = read_link(dir_.file(c.link));
    const ProcessResult result =
        run_process(options({"--duration", "0.3", "1a", c.link}, dir_.file("scenario.cfg")));
    EXPECT_EQ(describe(result), "exited 0") << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_link(dir_.file(c.link)), link_before) << "the link was replaced";
    EXPECT_EQ(read_lines(dir_.file(c.written)).back(), ");");
    EXPECT_GT(read_recording(dir_.file(c.written)).events.size(), 5u);
    EXPECT_EQ(files(), (Lines{"dangling", "sub", "to-file", "to-link"}));
    EXPECT_EQ(list_dir(dir_.file("sub")), Lines{"target"});
  }
  const ProcessResult dangling = run_process(options({"1a", "dangling"}, ""));
  EXPECT_EQ(describe(dangling), "exited 1");
  EXPECT_EQ(dangling.err,
            "tolvo-record: dangling: cannot follow the link: No such file or directory\n");
  EXPECT_EQ(read_link(dir_.file("dangling")), "sub/new");
  EXPECT_EQ(list_dir(dir_.file("sub")), Lines{"target"});
}

// FILE "-" with standard output closed: whatever the program opens next
// would take its place and get the recording, so nothing starts.
TEST_F(Record, ADashWithStandardOutputClosedStartsNothing) {
  ProcessOptions closed = options({}, "");
  closed.argv = {"/bin/sh", "-c", "exec \"$0\" 1a - >&-", TOLVO_RECORD};
  const ProcessResult result = run_process(closed);
  EXPECT_EQ(describe(result), "exited 1");
  EXPECT_EQ(result.err, "tolvo-record: standard output: cannot write: Bad file descriptor\n");
  EXPECT_FALSE(read_file(trace()).size()) << "the library was touched";
}

// A directory "out" that `prepare` makes unwritable in a mount namespace of
// the program's own; the shell lists what is left there afterwards, before
// the namespace goes away.
ProcessResult Record::in_private_mount(const std::string& prepare, const std::string& scenario) {
  EXPECT_EQ(mkdir(dir_.file("out").c_str(), 0755), 0);
  const std::string script = prepare +
                             " && { timeout -k 5 60 \"$0\" 1a out/rec; status=$?;"
                             " ls -A out > after.list; exit $status; }";
  ProcessOptions shell = options({}, scenario);
  shell.argv = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, TOLVO_RECORD};
  return run_process(shell, {}, 60000ms);
}

TEST_F(Record, AReadOnlyDirectoryIsReportedBeforeTheLibraryIsTouched) {
  ProcessResult result =
      in_private_mount("mount --bind out out && mount -o remount,bind,ro out", "");
  if (result.err.find("unshare") != std::string::npos) GTEST_SKIP() << result.err;
  EXPECT_EQ(describe(result), "exited 1");
  EXPECT_EQ(
      result.err,
      "tolvo-record: out/rec: cannot create a temporary file in out: Read-only file system\n");
  EXPECT_EQ(read_file(dir_.file("after.list")), "");
  EXPECT_EQ(read_file(trace()), "");
}

// The disk fills up while the device runs: a tiny tmpfs.
TEST_F(Record, AFullDiskEndsTheRecordingInOrderAndLeavesNothing) {
  write_file(dir_.file("scenario.cfg"),
             "devices = ( { id = 0x0B8C000E; address = 0x1a; name = \"V\";\n"
             "  motion = { count = 0; interval_us = 0; }; } );\n");
  ProcessResult result =
      in_private_mount("mount -t tmpfs -o size=64k tmpfs out", dir_.file("scenario.cfg"));
  if (result.err.find("unshare") != std::string::npos) GTEST_SKIP() << result.err;

  EXPECT_EQ(describe(result), "exited 1");
  EXPECT_EQ(result.err, "tolvo-record: out/rec: cannot write: No space left on device\n");
  EXPECT_EQ(split_lines(result.out).size(), 1u) << result.out;  // the "* Recording" line alone
  EXPECT_EQ(read_file(dir_.file("after.list")), "");
  Lines lines = main_trace();
  ASSERT_EQ(lines.size(), 9u) << read_file(trace());
  EXPECT_EQ(lines[4], "start 0xb8c000e 0x1a");
  EXPECT_EQ(lines[5].rfind("stop 0xb8c000e 0x1a delivered=", 0), 0u) << lines[5];
  EXPECT_EQ(Lines(lines.begin() + 6, lines.end()),
            (Lines{"set_input_handler null", "shutdown", "~Core"}));
  EXPECT_EQ(trace_violations(trace()), Lines{});
}

TEST_F(Record, AKilledRecordingLeavesNoFileButAMarkedLeftover) {
  write_file(dir_.file("scenario.cfg"),
             "devices = ( { id = 0x1; address = 0x1a; name = \"P\";\n"
             "  motion = { count = 0; interval_us = 1000; }; } );\n");
  Process recorder(options({"1a", dir_.file("rec")}, dir_.file("scenario.cfg")));
  ASSERT_TRUE(recorder.wait_for_line(trace(), "start ", 30s));
  // Past the first chunk written out.
  ASSERT_TRUE(eventually(
      [&] {
        const Lines left = files();
        return left.size() == 1 && !read_recording(dir_.file(left[0])).events.empty();
      },
      30s))
      << testing::PrintToString(files());
  recorder.send_signal(SIGKILL);
  EXPECT_EQ(describe(recorder.wait(30s)), "killed by signal 9");

  Lines left = files();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(std::regex_match(left[0], std::regex("rec\\.recording-[A-Za-z0-9]{6}"))) << left[0];
  EXPECT_EQ(read_file(dir_.file(left[0])).rfind("# Recorded by tolvo-record", 0), 0u);
  EXPECT_GT(read_recording(dir_.file(left[0])).events.size(), 0u);
}

// FILE "-": the recording streams to standard output, each event there
// within about a tenth of a second though the next comes much later, and the
// status lines go to standard error.
TEST_F(Record, ADashStreamsTheRecordingToStandardOutput) {
  write_file(dir_.file("scenario.cfg"),
             "devices = ( { id = 0x1; address = 0x1a; name = \"P\";\n"
             "  events = ( { after = 100; type = 1; }, { after = 3000; type = 2; } ); } );\n");
  Process recorder(options({"1a", "-"}, dir_.file("scenario.cfg")));
  ASSERT_TRUE(recorder.wait_for_line(trace(), "start ", 30s));
  // The first event is out before the second is delivered, which the idle
  // line follows.
  const std::string first_event = "; type = 1; words = [ 0x00000000, 0x00000000, 0x00000000 ]; }";
  std::string early;
  EXPECT_TRUE(eventually(
      [&] {
        early = recorder.out_so_far();
        return early.find(first_event) != std::string::npos;
      },
      30s))
      << early;
  EXPECT_EQ(count_lines(read_lines(trace()), "idle "), 0) << early;
  EXPECT_NE(early.find("      { after = "), std::string::npos) << early;
  EXPECT_TRUE(recorder.wait_for_line(trace(), "idle ", 30s));
  recorder.send_signal(SIGTERM);
  const ProcessResult result = recorder.wait(30s);
  EXPECT_EQ(describe(result), "exited 0");
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex("\\* Recording P \\(id 1, address 1a\\) to standard output\n"
                             "\\* Wrote 2 events over [0-9.]+ seconds to standard output\n")))
      << result.err;
  EXPECT_EQ(files(), Lines{});

  // What came out is the whole scenario: it replays.
  write_file(dir_.file("streamed"), result.out);
  EXPECT_EQ(describe(record_all(dir_.file("streamed"), dir_.file("again"))), "exited 0");
  const Recording streamed = read_recording(dir_.file("streamed")),
                  again = read_recording(dir_.file("again"));
  ASSERT_EQ(streamed.events.size(), 2u);
  ASSERT_EQ(again.events.size(), 2u);
  EXPECT_EQ(again.events[1].type, 2u);
  EXPECT_EQ(again.head, streamed.head);
}

// Runs the recorder as another user than the test's (root): `args` after
// the program.
ProcessOptions as_other_user(ProcessOptions run) {
  run.argv.insert(run.argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups"});
  return run;
}

// In a sticky directory, a name that another user owns cannot be replaced:
// found before the library is touched; when the name appears only during the
// recording, the rename at the end fails and the recording is kept under its
// temporary name, which the line gives.
TEST_F(Record, ANameThatCannotBeReplacedIsFoundEarlyOrTheRecordingIsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to own files as others";
  write_file(dir_.file("scenario.cfg"),
             "devices = ( { id = 0x1; address = 0x1a; name = \"P\";\n"
             "  motion = { count = 0; interval_us = 10000; }; } );\n");
  // The others may reach the directory and write the trace in it.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  const std::string sticky = dir_.file("sticky"), file = sticky + "/rec";
  ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  write_file(file, "another's\n");
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);

  ProcessResult result =
      run_process(as_other_user(options({"1a", file}, dir_.file("scenario.cfg"))));
  EXPECT_EQ(describe(result), "exited 1");
  EXPECT_EQ(result.err, "tolvo-record: " + file +
                            ": cannot replace the file: it belongs to another user in a sticky "
                            "directory\n");
  EXPECT_EQ(read_file(trace()), "");
  EXPECT_EQ(read_file(file), "another's\n");

  ASSERT_EQ(std::remove(file.c_str()), 0);
  Process recorder(as_other_user(options({"1a", file}, dir_.file("scenario.cfg"))));
  ASSERT_TRUE(recorder.wait_for_line(trace(), "start ", 30s));
  write_file(file, "another's\n");
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  // Some events written out under the temporary name, which sorts after the file's.
  ASSERT_TRUE(eventually(
      [&] {
        const Lines names = list_dir(sticky);
        return names.size() == 2 && read_recording(sticky + "/" + names[1]).events.size() > 5;
      },
      30s))
      << testing::PrintToString(list_dir(sticky));
  recorder.send_signal(SIGTERM);
  result = recorder.wait(30s);
  EXPECT_EQ(describe(result), "exited 1");
  EXPECT_EQ(read_file(file), "another's\n");
  const Lines left = list_dir(sticky);
  ASSERT_EQ(left.size(), 2u);
  const std::string kept = sticky + "/" + left[1];
  EXPECT_EQ(result.err, "tolvo-record: " + file +
                            ": cannot replace the file: Operation not permitted; the recording is "
                            "kept in " +
                            kept + "\n");
  EXPECT_EQ(read_lines(kept).back(), ");");
  EXPECT_GT(read_recording(kept).events.size(), 5u);
}

// A scripted stream of `count` events, one a millisecond, each with its
// number in its first word.
std::string numbered_scenario(int count) {
  std::string text = "devices = ( { id = 0x1; address = 0x1a; name = \"P\";\n  events = (\n";
  for (int i = 0; i < count; ++i)
    text += "    { after = " + std::to_string(i) + "; type = 2; words = [ " + std::to_string(i) +
            ", 0, 0 ]; }" + (i + 1 < count ? ",\n" : "\n");
  return text + "  ); } );\n";
}

// Killed at any moment, the recorder leaves a temporary file that is a whole
// scenario: it replays the events recorded up to its last write, the first
// ones the device sent, in order. A fast stream makes long writes, which a
// kill can cut short.
TEST_F(Record, AKilledRecordingLeavesATemporaryFileThatReplays) {
  struct Stream {
    const char* name;
    std::string scenario;
    int rounds;
    int longest_ms;
  };
  const Stream streams[] = {
      {"numbered", numbered_scenario(3000), 8, 2500},
      {"fast",
       "devices = ( { id = 0x1; address = 0x1a; name = \"P\";\n"
       "  motion = { count = 0; interval_us = 20; }; } );\n",
       4, 1200},
  };
  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::srand(seed);
  for (const Stream& stream : streams) {
    SCOPED_TRACE(stream.name);
    write_file(dir_.file("scenario.cfg"), stream.scenario);
    for (int round = 0; round < stream.rounds; ++round) {
      const int delay_ms = std::rand() % stream.longest_ms;
      SCOPED_TRACE("killed " + std::to_string(delay_ms) + " ms after the start");
      for (const std::string& name : files()) std::remove(dir_.file(name).c_str());
      std::remove(trace().c_str());
      Process recorder(options({"1a", dir_.file("rec")}, dir_.file("scenario.cfg")));
      ASSERT_TRUE(recorder.wait_for_line(trace(), "start ", 30s));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      recorder.send_signal(SIGKILL);
      ASSERT_EQ(describe(recorder.wait(30s)), "killed by signal 9");

      const Lines left = files();
      ASSERT_EQ(left.size(), 1u);
      const std::string leftover = dir_.file(left[0]);
      const Recording recording = read_recording(leftover);
      if (std::string(stream.name) == "numbered") {
        for (size_t i = 0; i < recording.events.size(); ++i)
          ASSERT_EQ(recording.events[i].words[0], i);
      }
      // Written every tenth of a second.
      if (delay_ms > 500) {
        EXPECT_GT(recording.events.size(), 0u);
      }
      ProcessResult replay = record_all(leftover, dir_.file("replay"));
      ASSERT_EQ(describe(replay), "exited 0") << replay.err;
      EXPECT_EQ(lines_with_prefix(main_trace(), "stop "),
                Lines{"stop 0x1 0x1a delivered=" + std::to_string(recording.events.size()) +
                      " dropped=0"});
      EXPECT_EQ(read_recording(dir_.file("replay")).events.size(), recording.events.size());
    }
  }
}

// Presence steps of the recording: "at = MS; status = N;" or "at = MS;
// absent = true;", in milliseconds since init, as the file has them.
struct Step {
  double at_ms;
  std::string what;
};

std::vector<Step> presence_steps(const std::string& path) {
  std::vector<Step> steps;
  const std::regex step("\\{ at = ([0-9.]+); (status = [0-9]+|absent = true); \\}");
  const std::string text = read_file(path);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), step); it != std::sregex_iterator();
       ++it)
    steps.push_back({std::stod((*it)[1]), (*it)[2]});
  return steps;
}

// A board that is reported disconnected, then disappears: the recording has
// both as presence steps, at about their times, and ends there with its own
// status; tolvo-cli --auto on the recording sees the board disconnect and go.
TEST_F(Record, ABoardThatDropsOutIsRecordedAndReplayedSo) {
  write_file(dir_.file("scenario.cfg"),
             "devices = ( { id = 0x1; address = 0x1a; name = \"P\";\n"
             "  presence = ( { at = 0; status = 1; }, { at = 1500; status = 0; },\n"
             "               { at = 3600; absent = true; } );\n"
             "  motion = { count = 0; interval_us = 10000; }; } );\n");
  const std::string file = dir_.file("rec");
  const ProcessResult result =
      run_process(options({"1a", file}, dir_.file("scenario.cfg")), {}, 30000ms);
  EXPECT_EQ(describe(result), "exited 3");
  EXPECT_EQ(result.err, "");
  const Lines out = split_lines(result.out);
  ASSERT_EQ(out.size(), 3u) << result.out;
  EXPECT_EQ(out[1], "* Device no longer connected");
  EXPECT_EQ(out[2].rfind("* Wrote ", 0), 0u);
  EXPECT_EQ(files(), Lines{"rec"});
  const std::vector<Step> steps = presence_steps(file);
  ASSERT_EQ(steps.size(), 3u) << read_file(file);
  EXPECT_EQ(steps[0].at_ms, 0);
  EXPECT_EQ(steps[0].what, "status = 1");
  EXPECT_EQ(steps[1].what, "status = 0");
  EXPECT_GE(steps[1].at_ms, 1500);
  EXPECT_LE(steps[1].at_ms, 1500 + 1500);
  EXPECT_EQ(steps[2].what, "absent = true");
  EXPECT_GE(steps[2].at_ms, 3600);
  EXPECT_LE(steps[2].at_ms, 3600 + 1500);
  // The events stop where the recording did.
  const Recording recording = read_recording(file);
  ASSERT_FALSE(recording.events.empty());
  const double last_ms = static_cast<double>(recording.events.back().after_us) / 1000;
  EXPECT_GE(last_ms, steps[2].at_ms - 1100);
  EXPECT_LE(last_ms, steps[2].at_ms + 100);

  // The replay: --auto is told of the disconnection, then finds no device.
  // The recording's steps are more than a second apart, so one of its polls
  // falls between them whatever its phase.
  std::remove(trace().c_str());
  ProgramCase cli(TOLVO_CLI);
  cli.scenario_file(file);
  Process automatic(cli.options({"--auto"}));
  EXPECT_TRUE(automatic.wait_for_line(cli.trace_path(), "update_devices 0", 30s));
  automatic.send_signal(SIGTERM);
  const ProcessResult replay = automatic.wait(30s);
  EXPECT_EQ(describe(replay), "exited 0");
  const Lines replay_out = split_lines(replay.out);
  ASSERT_GE(replay_out.size(), 2u) << replay.out;
  EXPECT_EQ(replay_out[0], "* Connecting to P");
  EXPECT_EQ(replay_out[1], "* Disconnected!");
  // Its first run delivered the events up to the disconnection, no more than
  // the recording holds.
  for (const std::string& line : cli.main_trace()) {
    if (line.rfind("stop ", 0) != 0) continue;
    long long delivered = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "stop 0x1 0x1a delivered=%lld", &delivered), 1) << line;
    EXPECT_GT(delivered, 0);
    EXPECT_LE(delivered, static_cast<long long>(recording.events.size()));
    break;
  }
}

// What the recorder wrote on standard error, and where its status went, for
// a run inside a pipeline.
struct Piped {
  ProcessResult shell;
  std::string err;
  std::string status;
};

// A stream as fast as the handler takes it, which no output keeps up with.
const char kFlood[] =
    "devices = ( { id = 0x1; address = 0x1a; name = \"P\";\n"
    "  motion = { count = 0; interval_us = 0; }; } );\n";

// The events delivered in the run, from its stop line.
long long delivered_in(const Lines& trace) {
  long long delivered = -1;
  for (const std::string& line : lines_with_prefix(trace, "stop "))
    std::sscanf(line.c_str(), "stop 0x1 0x1a delivered=%lld", &delivered);
  return delivered;
}

// A reader that has stopped reading (a pipe nobody reads, as a pager waiting
// for a key leaves it): the stop is not held; the device is stopped and the
// library shut down at once, and the end says what never reached the reader.
TEST_F(Record, AStalledReaderHoldsNeitherTheStopNorTheDevice) {
  write_file(dir_.file("scenario.cfg"), kFlood);
  ProcessOptions shell = options({}, dir_.file("scenario.cfg"));
  // The shell keeps the FIFO's reading end open, and reads nothing.
  shell.argv = {"/bin/sh", "-c", "mkfifo fifo && exec 3<>fifo && exec \"$0\" 1a - >fifo",
                TOLVO_RECORD};
  Process recorder(shell);
  ASSERT_TRUE(recorder.wait_for_line(trace(), "start ", 30s));
  std::this_thread::sleep_for(1500ms);
  const auto signalled = std::chrono::steady_clock::now();
  recorder.send_signal(SIGTERM);
  const ProcessResult result = recorder.wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(describe(result), "exited 1");
  // A tenth of a second to see the stop, a second for the reader: bounded
  // generously, as the machine is shared.
  EXPECT_LT(took, 8s);
  // Whatever the presence polls on the way, the device stopped and the library shut down.
  const Lines lines = main_trace();
  ASSERT_GE(lines.size(), 8u) << read_file(trace());
  EXPECT_EQ(lines_with_prefix(lines, "stop ").size(), 1u);
  EXPECT_EQ(lines[lines.size() - 4].rfind("stop 0x1 0x1a ", 0), 0u);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{"set_input_handler null", "shutdown", "~Core"}));
  EXPECT_EQ(trace_violations(trace()), Lines{});
  const std::regex err(
      "\\* Recording P \\(id 1, address 1a\\) to standard output\n"
      "tolvo-record: standard output: the reader stopped reading; ([0-9]+) events not written\n"
      "tolvo-record: the recording is incomplete: ([0-9]+) events lost between [0-9.]+ and "
      "[0-9.]+ seconds, as the output could not keep up\n");
  std::smatch counts;
  ASSERT_TRUE(std::regex_match(result.err, counts, err)) << result.err;
  EXPECT_GT(std::stoll(counts[1]), 0);
  EXPECT_GE(delivered_in(lines), std::stoll(counts[1]) + std::stoll(counts[2]));
}

// A reader slower than the device: the device runs at its own pace, every
// event it sent is either in the stream or counted as lost, the stream is a
// whole scenario, and the status says that the recording is incomplete.
TEST_F(Record, ASlowReaderCostsCountedEventsNotTheDevicesPace) {
  write_file(dir_.file("scenario.cfg"), kFlood);
  ProcessOptions shell = options({}, dir_.file("scenario.cfg"));
  shell.argv = {"/bin/sh", "-c",
                "{ \"$0\" --duration 1 1a - 2>err; echo $? >status; } | { sleep 1.5; cat >out; }",
                TOLVO_RECORD};
  const ProcessResult result = run_process(shell, {}, 60000ms);
  EXPECT_EQ(describe(result), "exited 0") << result.err;
  EXPECT_EQ(read_file(dir_.file("status")), "1\n");
  const std::regex err(
      "\\* Recording P \\(id 1, address 1a\\) to standard output\n"
      "\\* Wrote ([0-9]+) events over 1\\.[0-9]{3} seconds to standard output\n"
      "tolvo-record: the recording is incomplete: ([0-9]+) events lost between ([0-9.]+) and "
      "([0-9.]+) seconds, as the output could not keep up\n");
  const std::string err_text = read_file(dir_.file("err"));
  std::smatch found;
  ASSERT_TRUE(std::regex_match(err_text, found, err)) << err_text;
  const long long written = std::stoll(found[1]), lost = std::stoll(found[2]);
  EXPECT_GT(lost, 0);
  EXPECT_LE(std::stod(found[3]), std::stod(found[4]));
  EXPECT_LE(std::stod(found[4]), 1.5);
  EXPECT_EQ(delivered_in(main_trace()), written + lost);
  EXPECT_EQ(lines_with_prefix(main_trace(), "stop ").size(), 1u);

  // The stream replays, with the events it says it holds.
  const Recording streamed = read_recording(dir_.file("out"));
  EXPECT_EQ(static_cast<long long>(streamed.events.size()), written);
  EXPECT_EQ(read_lines(dir_.file("out")).back(), ");");
  EXPECT_EQ(describe(record_all(dir_.file("out"), dir_.file("again"))), "exited 0");
  EXPECT_EQ(static_cast<long long>(read_recording(dir_.file("again")).events.size()), written);
}

// Standard error a terminal: one line kept up to date in place, a few times a
// second, ended before the final lines (which go to standard output here).
TEST_F(Record, ATerminalShowsTheProgressInOneLine) {
  write_file(dir_.file("scenario.cfg"),
             "devices = ( { id = 0x1; address = 0x1a; name = \"P\";\n"
             "  motion = { count = 0; interval_us = 1000; }; } );\n");
  ProcessOptions shell = options({}, dir_.file("scenario.cfg"));
  shell.env["SHELL"] = "/bin/sh";
  shell.argv = {"/usr/bin/script", "-qec",
                "exec '" + std::string(TOLVO_RECORD) + "' --duration 1.5 1a rec >out", "/dev/null"};
  const ProcessResult result = run_process(shell, {}, 30000ms);
  EXPECT_EQ(describe(result), "exited 0") << result.err;
  // The terminal writes each newline as \r\n.
  const std::regex updates(
      "(\r[0-9]+ events, 0:0[0-9] elapsed, [0-9]+ events/s, [0-9]+\\.[0-9] MB written\x1b\\[K)+"
      "\r\n");
  EXPECT_TRUE(std::regex_match(result.out, updates)) << testing::PrintToString(result.out);
  EXPECT_GE(std::count(result.out.begin(), result.out.end(), '\r'), 4) << result.out;
  const Lines out = read_lines(dir_.file("out"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].rfind("* Wrote ", 0), 0u);
  // The last update counts every event.
  const std::string last = result.out.substr(result.out.rfind('\r', result.out.size() - 3) + 1);
  const long long events = std::stoll(last);
  EXPECT_EQ(out[1].rfind("* Wrote " + std::to_string(events) + " events over ", 0), 0u) << last;
}

// The recording says what made it, when, where and from what; a replay
// skips it. A name with control characters prints escaped on every line, so
// that it cannot forge one, and goes into the comment escaped too.
TEST_F(Record, TheHeaderSaysWhatTheRecordingIsAndPathsPrintEscaped) {
  write_file(dir_.file("scenario.cfg"),
             "devices = ( { id = 0x1; address = 0x1a; name = \"P\\x0a* Wrote\";\n"
             "  motion = { count = 0; interval_us = 10000; }; } );\n");
  // A directory whose name ends in "*" puts a "*/" in the command line.
  ASSERT_EQ(mkdir(dir_.file("d*").c_str(), 0755), 0);
  const std::string name = "d*/rec\n* Wrote 0 events";
  const ProcessResult result =
      run_process(options({"--duration", "0.3", "1a", dir_.file(name)}, dir_.file("scenario.cfg")));
  EXPECT_EQ(describe(result), "exited 0") << result.err;
  const std::string shown = dir_.file("d*/rec\\x0a* Wrote 0 events");
  const Lines out = split_lines(result.out);
  ASSERT_EQ(out.size(), 2u) << result.out;
  EXPECT_EQ(out[0], "* Recording P\\x0a* Wrote (id 1, address 1a) to " + shown);
  EXPECT_TRUE(
      std::regex_match(out[1], std::regex("\\* Wrote [0-9]+ events over [0-9.]+ seconds to .*")));
  EXPECT_EQ(out[1].substr(out[1].size() - shown.size()), shown);

  const Recording recording = read_recording(dir_.file(name));
  ASSERT_EQ(recording.comments.size(), 7u);
  EXPECT_EQ(recording.comments[0],
            "# Recorded by tolvo-record. Replay it with the simulated libtolvo:");
  EXPECT_TRUE(std::regex_match(recording.comments[2],
                               std::regex("# Program: tolvo-record [0-9]+\\.[0-9]+\\.[0-9]+")))
      << recording.comments[2];
  EXPECT_TRUE(std::regex_match(
      recording.comments[3],
      std::regex("# Started: "
                 "2[0-9]{3}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}Z")))
      << recording.comments[3];
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(recording.comments[4], "# Host: " + std::string(host));
  EXPECT_EQ(recording.comments[5], "# Device: id 1, address 1a, name P\\x0a* Wrote");
  EXPECT_EQ(recording.comments[6], "# Command line: " + std::string(TOLVO_RECORD) +
                                       " --duration 0.3 1a '" +
                                       dir_.file("d*\\x2frec\\x0a* Wrote 0 events") + "'");
  // The replay skips the comments: it plays the same events.
  EXPECT_EQ(describe(record_all(dir_.file(name), dir_.file("again"))), "exited 0");
  EXPECT_EQ(read_recording(dir_.file("again")).events.size(), recording.events.size());
}

// Where FILE leads, run as root: a link is followed only where the kernel's
// rule for sticky world-writable directories lets its follower follow it,
// whatever fs.protected_symlinks says; a new file gets 0666 less the umask; a
// file that is replaced keeps its mode, owner and group.
TEST_F(Record, FileIsFollowedAndMadeAsTheKernelAndTheUmaskSay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to own files as others";
  write_file(dir_.file("scenario.cfg"),
             "devices = ( { id = 0x1; address = 0x1a; name = \"P\";\n"
             "  motion = { count = 0; interval_us = 10000; }; } );\n");
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string sticky = dir_.file("sticky"), owned = dir_.file("owned");
  ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  // A sticky world-writable directory of another user's, and a plain one.
  ASSERT_EQ(mkdir(owned.c_str(), 0777), 0);
  ASSERT_EQ(chmod(owned.c_str(), 01777), 0);
  ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir(dir_.file("plain").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir_.file("plain").c_str(), 0777), 0);

  struct Case {
    const char* what;
    std::string link;  // made at FILE, owned by link_owner; "": FILE is the file itself
    uid_t link_owner;
    std::string file;  // what FILE is, or the link leads to
    mode_t old_mode;   // 0: no file there before
    uid_t old_owner;
    const char* umask;
    std::string err;  // "": recorded
    mode_t mode;      // of the file afterwards
    uid_t owner;
    std::string hop = "";  // another user's link in the sticky directory, between the two
  } cases[] = {
      {"another's link in a sticky directory", sticky + "/board", 65534, dir_.file("victim"), 0600,
       0, "022", "cannot follow the link: it belongs to another user in a sticky directory", 0600,
       0},
      {"another's link to nothing", sticky + "/board", 65534, dir_.file("new"), 0, 0, "022",
       "cannot follow the link: it belongs to another user in a sticky directory", 0, 0},
      {"one's own link in a sticky directory", sticky + "/board", 0, dir_.file("mine"), 0640, 0,
       "022", "", 0640, 0},
      {"the directory owner's link", owned + "/board", 65534, dir_.file("theirs"), 0644, 0, "022",
       "", 0644, 0},
      {"another's link in a plain directory", dir_.file("plain/board"), 65534,
       dir_.file("plain-target"), 0644, 0, "022", "", 0644, 0},
      {"a new file, umask 077", "", 0, dir_.file("new-077"), 0, 0, "077", "", 0600, 0},
      {"a new file, umask 022", "", 0, dir_.file("new-022"), 0, 0, "022", "", 0644, 0},
      {"a new file, umask 002", "", 0, dir_.file("new-002"), 0, 0, "002", "", 0664, 0},
      {"another's 0600 file replaced by root", "", 0, dir_.file("nobodys"), 0600, 65534, "022", "",
       0600, 65534},
      {"a 0640 file, umask 077", "", 0, dir_.file("group-read"), 0640, 0, "077", "", 0640, 0},
      {"one's own link to another's", dir_.file("plain/mine"), 0, dir_.file("chained"), 0600, 0,
       "022", "cannot follow the link: it belongs to another user in a sticky directory", 0600, 0,
       sticky + "/hop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(c.link.c_str());
    std::remove(c.file.c_str());
    if (c.old_mode != 0) {
      write_file(c.file, "old\n");
      ASSERT_EQ(chown(c.file.c_str(), c.old_owner, c.old_owner), 0);
      ASSERT_EQ(chmod(c.file.c_str(), c.old_mode), 0);
    }
    const std::string file = c.link.empty() ? c.file : c.link;
    if (!c.hop.empty()) {
      std::remove(c.hop.c_str());
      ASSERT_EQ(symlink(c.file.c_str(), c.hop.c_str()), 0);
      ASSERT_EQ(lchown(c.hop.c_str(), 65534, 65534), 0);
    }
    if (!c.link.empty()) {
      ASSERT_EQ(symlink((c.hop.empty() ? c.file : c.hop).c_str(), c.link.c_str()), 0);
      ASSERT_EQ(lchown(c.link.c_str(), c.link_owner, c.link_owner), 0);
    }
    std::remove(trace().c_str());
    ProcessOptions run = options({"--duration", "0.3", "1a", file}, dir_.file("scenario.cfg"));
    run.argv.insert(run.argv.begin(),
                    {"/bin/sh", "-c", std::string("umask ") + c.umask + " && exec \"$@\"", "sh"});
    const ProcessResult result = run_process(run);
    struct stat after {};
    const bool exists = stat(c.file.c_str(), &after) == 0;
    if (!c.err.empty()) {
      EXPECT_EQ(describe(result), "exited 1");
      EXPECT_EQ(result.err, "tolvo-record: " + file + ": " + c.err + "\n");
      EXPECT_EQ(read_file(trace()), "") << "the library was touched";
      EXPECT_EQ(exists, c.old_mode != 0);
      if (exists) {
        EXPECT_EQ(read_file(c.file), "old\n");
      }
    } else {
      EXPECT_EQ(describe(result), "exited 0") << result.err;
      EXPECT_EQ(result.err, "");
      ASSERT_TRUE(exists);
      EXPECT_EQ(read_lines(c.file).back(), ");");
    }
    if (exists) {
      EXPECT_EQ(after.st_mode & 07777, c.mode);
      EXPECT_EQ(after.st_uid, c.owner);
      EXPECT_EQ(after.st_gid, c.owner);
    }
    if (!c.link.empty()) {
      EXPECT_EQ(read_link(c.link), c.hop.empty() ? c.file : c.hop) << "the link was replaced";
    }
  }
}

}  // namespace
}  // namespace tolvo::test
