// How fast tolvo-sandbox paints, against a bare Xlib loop that paints the same
// frames on the same server: the viewer's own overhead (the library's
// delivery, the event handling, the console line) should be small beside the
// drawing, so its throughput should be at least 0.9 of the bare loop's.
//
// Both run on a private Xvfb, in turn, five times. The viewer's throughput
// comes from the simulator's trace: its idle line gives the events delivered
// and the time from start to the return of the last handler call.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox/drawing.h"
#include "tests/harness/process.h"
#include "tests/sandbox/xserver.h"

namespace {

using namespace std::chrono_literals;
using tolvo::test::Process;
using tolvo::test::TestDir;
using tolvo::test::Xvfb;

constexpr int kFrames = 20000;
// Each motion step of the Vekta board is three data events and a pointer event.
constexpr int kEventsPerFrame = 4;

// Frames per second of the viewer, from the idle line's counts.
double run_viewer(const TestDir& dir, const Xvfb& xvfb, int round) {
  // A trace of its own per run: the simulator appends.
  const std::string trace = dir.file("trace-" + std::to_string(round));
  tolvo::test::write_file(dir.file("scenario.cfg"),
                          "devices = ( { id = 0x0B8C000E; address = 0x1A; name = \"Vekta\";\n"
                          "  motion = { count = " +
                              std::to_string(kFrames) + "; interval_us = 0; }; } );\n");
  Process viewer({{TOLVO_SANDBOX},
                  {{"DISPLAY", xvfb.display()},
                   {"TOLVO_SIM_SCENARIO", dir.file("scenario.cfg")},
                   {"TOLVO_SIM_TRACE", trace},
                   {"TOLVO_SIM_TRACE_CLOCK", "1"}},
                  dir.path()});
  const bool idle = viewer.wait_for_line(trace, "idle", 300s);
  viewer.send_signal(SIGTERM);
  viewer.wait(60s);
  if (!idle) throw std::runtime_error("the viewer never reported idle");
  for (const std::string& line :
       tolvo::test::lines_with_prefix(tolvo::test::read_lines(trace), "idle")) {
    const char* counts = std::strstr(line.c_str(), "delivered=");
    long long delivered = 0, elapsed_us = 0;
    if (counts != nullptr &&
        std::sscanf(counts, "delivered=%lld elapsed_us=%lld", &delivered, &elapsed_us) == 2 &&
        elapsed_us > 0)
      return static_cast<double>(delivered / kEventsPerFrame) /
             (static_cast<double>(elapsed_us) / 1e6);
  }
  throw std::runtime_error("no usable idle line in " + trace);
}

void draw_line(Display* display, Window window, GC gc, const drawing::Line& line) {
  const drawing::Line l = drawing::line_for_x(line);
  XDrawLine(display, window, gc, l.x1, l.y1, l.x2, l.y2);
}

void draw_camera(Display* display, Window window, GC gc, int32_t position, int32_t width) {
  const drawing::CameraMarks marks = drawing::camera_marks(position, width);
  draw_line(display, window, gc, {marks.tick, 560, marks.tick, 599});
  if (const std::optional<drawing::Box> box = drawing::box_for_x(marks.box))
    XDrawRectangle(display, window, gc, static_cast<int>(box->x), box->y,
                   static_cast<unsigned>(box->width), static_cast<unsigned>(box->height));
}

// The viewer's window and frames, drawn straight from a loop: a pointer
// circling as the simulator's does, with its cameras' angles and positions.
double run_bare_loop(const Xvfb& xvfb) {
  Display* display = XOpenDisplay(xvfb.display().c_str());
  if (display == nullptr) throw std::runtime_error("cannot open " + xvfb.display());
  const unsigned long white = XWhitePixel(display, 0);
  const Window window =
      XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, 600, 600, 0, white, white);
  XMapWindow(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSync(display, False);
  const auto start = std::chrono::steady_clock::now();
  for (int frame = 0; frame < kFrames; ++frame) {
    const double turn = (frame % 100) / 100.0 * 2.0 * std::numbers::pi;
    const float x = static_cast<float>(0.5 + 0.3 * std::cos(turn));
    const float y = static_cast<float>(0.5 + 0.3 * std::sin(turn));
    const float angle_a = static_cast<float>(std::atan2(y, x) * 180.0 / std::numbers::pi);
    const float angle_b = static_cast<float>(std::atan2(y, 1.0f - x) * 180.0 / std::numbers::pi);
    const int32_t pointer_x = drawing::pointer_pixel(x);
    const int32_t pointer_y = drawing::pointer_pixel(y);
    XClearWindow(display, window);
    XSetForeground(display, gc, 0x666666);
    draw_line(display, window, gc, {200, 0, 200, 599});
    draw_line(display, window, gc, {400, 0, 400, 599});
    draw_line(display, window, gc, {0, 200, 599, 200});
    draw_line(display, window, gc, {0, 400, 599, 400});
    XSetForeground(display, gc, 0xFF0000);
    draw_line(display, window, gc, {pointer_x, 0, pointer_x, 599});
    draw_line(display, window, gc, {0, pointer_y, 599, pointer_y});
    XSetForeground(display, gc, 0x00FF00);
    draw_camera(display, window, gc, static_cast<int32_t>(angle_a / 90.0f * 640.0f), 10);
    XSetForeground(display, gc, 0xFF00FF);
    draw_camera(display, window, gc, static_cast<int32_t>(angle_b / 90.0f * 640.0f), 10);
    XSetForeground(display, gc, 0x00FF00);
    if (const std::optional<drawing::Line> ray = drawing::ray_a(angle_a))
      draw_line(display, window, gc, *ray);
    XSetForeground(display, gc, 0xFF00FF);
    if (const std::optional<drawing::Line> ray = drawing::ray_b(angle_b))
      draw_line(display, window, gc, *ray);
    XFlush(display);
  }
  // Like the viewer's, the time ends with the last flush.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  XFreeGC(display, gc);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return kFrames / seconds;
}

// CPU seconds the process has used, user and system, from /proc: how busy
// the server was while a client drew.
double cpu_seconds(pid_t pid) {
  const std::string stat = tolvo::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  unsigned long user = 0, system = 0;
  if (name_end == std::string::npos ||
      std::sscanf(stat.c_str() + name_end + 2,
                  "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
    return 0;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Back-to-back pairs of runs: the machine is shared, and the two runs of one
// pair see much the same load. The median pair is reported.
constexpr int kRounds = 5;

struct Round {
  double viewer = 0, bare = 0;                // frames per second
  double server_viewer = 0, server_bare = 0;  // server CPU seconds per frame
  double fraction() const { return viewer / bare; }
};

Round median;

void BM_ViewerAgainstBareXlib(benchmark::State& state) {
  TestDir dir;
  Xvfb xvfb(dir.file("xvfb.log"));
  std::vector<Round> rounds;
  while (state.KeepRunning()) {
    for (int i = 0; i < kRounds; ++i) {
      Round round;
      const double cpu_before = cpu_seconds(xvfb.pid());
      round.viewer = run_viewer(dir, xvfb, i);
      const double cpu_between = cpu_seconds(xvfb.pid());
      round.bare = run_bare_loop(xvfb);
      const double cpu_after = cpu_seconds(xvfb.pid());
      // The viewer's includes the little work of its start and stop.
      round.server_viewer = (cpu_between - cpu_before) / kFrames;
      round.server_bare = (cpu_after - cpu_between) / kFrames;
      rounds.push_back(round);
    }
    std::sort(rounds.begin(), rounds.end(),
              [](const Round& a, const Round& b) { return a.fraction() < b.fraction(); });
    median = rounds[rounds.size() / 2];
    state.SetIterationTime(kFrames / median.viewer);
  }
  state.counters["viewer_frames_per_s"] = median.viewer;
  state.counters["bare_frames_per_s"] = median.bare;
  state.counters["fraction"] = median.fraction();
  state.counters["fraction_min"] = rounds.front().fraction();
  state.counters["fraction_max"] = rounds.back().fraction();
  // Server CPU per frame: equal on both sides when the drawing is what costs.
  state.counters["server_us_per_frame_viewer"] = median.server_viewer * 1e6;
  state.counters["server_us_per_frame_bare"] = median.server_bare * 1e6;
}
BENCHMARK(BM_ViewerAgainstBareXlib)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (median.bare <= 0) return 1;
  const double fraction = median.fraction();
  std::printf(
      "viewer throughput as a fraction of the bare Xlib loop: %.3f (at least 0.9 expected)\n",
      fraction);
  // Time per frame against the bare loop's, for the summary of all benchmarks.
  std::printf("sandbox ratio: %.3f\n", 1.0 / fraction);
  return 0;
}
