// How tolvo-sandbox keeps up with a device that streams faster than the X
// server draws, against a bare Xlib loop of the benchmark's own that makes
// the same requests per frame on the same server and paints every frame. The
// viewer draws only the newest of the frames that the server has no time for,
// so the library's delivery is not held to the server's pace: its throughput
// should be at least twice the bare loop's frames per second, and its own CPU
// time per delivered frame (user and system, which the X server's work does
// not blur) at most 1.25 times the bare loop's per painted frame. The
// viewer, the library's thread and the X server share the CPUs: on one, the
// benchmark says that it cannot judge and misses nothing.
//
// Both run on a private Xvfb, in turn, five times. The viewer's throughput
// comes from the simulator's trace: its idle line gives the events delivered
// and the time from start to the return of the last handler call.
//
// And how soon an uncovered window is painted again: the viewer's median time
// from a cover's unmapping to its crosshair's return should be at most 10 ms
// (the drawing thread used to look at the window's events every 100 ms),
// beside that of a bare client that waits in XNextEvent.
//
// The program exits with status 1 when a median misses its bound, with a
// "missed: " line for each.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <thread>
#include <vector>

#include "bench/pairs.h"
#include "tests/harness/files.h"
#include "tests/harness/process.h"
#include "tests/harness/trace.h"
#include "tests/sandbox/xserver.h"

namespace {

using namespace std::chrono_literals;
using tolvo::test::Process;
using tolvo::test::TestDir;
using tolvo::test::Xvfb;

constexpr int kFrames = 20000;
// Each motion step of the Vekta board is three data events and a pointer event.
constexpr int kEventsPerFrame = 4;

// One side's figures for one run.
struct Run {
  double frames_per_s = 0;
  double cpu_per_frame = 0;  // seconds of the drawing process's own CPU
};

// User and system CPU seconds of this process (`who` RUSAGE_SELF) or of its
// children that have ended (RUSAGE_CHILDREN), to the microsecond.
double cpu_seconds_of(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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

// One run of the viewer for `frames` frames: its frames per second, from the
// idle line's counts, and its CPU time over the whole run. Its console goes to
// a file, as a user's log would: what the file system does with each line's
// write is part of what the viewer costs.
struct ViewerRun {
  double frames = 0;
  double frames_per_s = 0;
  double cpu_seconds = 0;
};

ViewerRun run_viewer(const TestDir& dir, const Xvfb& xvfb, const std::string& name, int frames) {
  // A trace of its own per run: the simulator appends.
  const std::string trace = dir.file("trace-" + name);
  tolvo::test::write_file(dir.file("scenario.cfg"),
                          "devices = ( { id = 0x0B8C000E; address = 0x1A; name = \"Vekta\";\n"
                          "  motion = { count = " +
                              std::to_string(frames) + "; interval_us = 0; }; } );\n");
  const double cpu_before = cpu_seconds_of(RUSAGE_CHILDREN);
  Process viewer(
      {{"/bin/sh", "-c", "exec \"$0\" >\"$1\"", TOLVO_SANDBOX, dir.file("console-" + name)},
       {{"DISPLAY", xvfb.display()},
        {"TOLVO_SIM_SCENARIO", dir.file("scenario.cfg")},
        {"TOLVO_SIM_TRACE", trace},
        {"TOLVO_SIM_TRACE_CLOCK", "1"}},
       dir.path()});
  const bool idle = viewer.wait_for_line(trace, "idle", 300s);
  viewer.send_signal(SIGTERM);
  viewer.wait(60s);
  const double cpu = cpu_seconds_of(RUSAGE_CHILDREN) - cpu_before;
  if (!idle) throw std::runtime_error("the viewer never reported idle");
  for (const std::string& line :
       tolvo::test::lines_with_prefix(tolvo::test::read_lines(trace), "idle")) {
    const char* counts = std::strstr(line.c_str(), "delivered=");
    long long delivered = 0, elapsed_us = 0;
    if (counts != nullptr &&
        std::sscanf(counts, "delivered=%lld elapsed_us=%lld", &delivered, &elapsed_us) == 2 &&
        elapsed_us > 0) {
      const long long whole_frames = delivered / kEventsPerFrame;
      const double drawn = static_cast<double>(whole_frames);
      return ViewerRun{drawn, drawn / (static_cast<double>(elapsed_us) / 1e6), cpu};
    }
  }
  throw std::runtime_error("no usable idle line in " + trace);
}

// The viewer's throughput over kFrames frames, and its CPU time per frame
// without what its start and stop cost: a run of one frame is taken off.
Run measure_viewer(const TestDir& dir, const Xvfb& xvfb, int round, double* server_cpu) {
  const ViewerRun start_and_stop = run_viewer(dir, xvfb, "short-" + std::to_string(round), 1);
  const double server_before = cpu_seconds(xvfb.pid());
  const ViewerRun full = run_viewer(dir, xvfb, std::to_string(round), kFrames);
  *server_cpu = cpu_seconds(xvfb.pid()) - server_before;
  return Run{full.frames_per_s, (full.cpu_seconds - start_and_stop.cpu_seconds) /
                                    (full.frames - start_and_stop.frames)};
}

// The same requests as one of the viewer's frames, made by code of the loop's
// own, so that a slower painter in the viewer shows in the ratio: a clear, the
// grid, the crosshair, each camera's tick and box, and the two rays, in fixed
// 24-bit pixels, then a flush.
void paint_bare_frame(Display* display, Window window, GC gc, int x, int y, double angle_a,
                      double angle_b) {
  XClearWindow(display, window);
  XSetForeground(display, gc, 0x666666);
  XDrawLine(display, window, gc, 200, 0, 200, 599);
  XDrawLine(display, window, gc, 400, 0, 400, 599);
  XDrawLine(display, window, gc, 0, 200, 599, 200);
  XDrawLine(display, window, gc, 0, 400, 599, 400);
  XSetForeground(display, gc, 0xFF0000);
  XDrawLine(display, window, gc, x, 0, x, 599);
  XDrawLine(display, window, gc, 0, y, 599, y);
  const int tick_a = static_cast<int>(angle_a / 90.0 * 600.0);
  const int tick_b = static_cast<int>(angle_b / 90.0 * 600.0);
  XSetForeground(display, gc, 0x00FF00);
  XDrawLine(display, window, gc, tick_a, 560, tick_a, 599);
  XDrawRectangle(display, window, gc, tick_a - 4, 580, 9, 599);
  XSetForeground(display, gc, 0xFF00FF);
  XDrawLine(display, window, gc, tick_b, 560, tick_b, 599);
  XDrawRectangle(display, window, gc, tick_b - 4, 580, 9, 599);
  const double radians_a = angle_a * std::numbers::pi / 180.0;
  const double radians_b = angle_b * std::numbers::pi / 180.0;
  XSetForeground(display, gc, 0x00FF00);
  XDrawLine(display, window, gc, 0, 0, static_cast<int>(std::cos(radians_a) * 800.0),
            static_cast<int>(std::sin(radians_a) * 800.0));
  XSetForeground(display, gc, 0xFF00FF);
  XDrawLine(display, window, gc, 599, 0, static_cast<int>(599.0 - std::cos(radians_b) * 800.0),
            static_cast<int>(std::sin(radians_b) * 800.0));
  XFlush(display);
}

// A window like the viewer's and its frames painted straight from a loop: a
// pointer circling as the simulator's does, with its cameras' angles.
Run run_bare_loop(const Xvfb& xvfb) {
  Display* display = XOpenDisplay(xvfb.display().c_str());
  if (display == nullptr) throw std::runtime_error("cannot open " + xvfb.display());
  const unsigned long white = XWhitePixel(display, 0);
  const Window window =
      XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, 600, 600, 0, white, white);
  XMapWindow(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSync(display, False);
  const double cpu_before = cpu_seconds_of(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  for (int step = 0; step < kFrames; ++step) {
    const double turn = (step % 100) / 100.0 * 2.0 * std::numbers::pi;
    const double x = 0.5 + 0.3 * std::cos(turn);
    const double y = 0.5 + 0.3 * std::sin(turn);
    paint_bare_frame(display, window, gc, static_cast<int>(x * 600.0), static_cast<int>(y * 600.0),
                     std::atan2(y, x) * 180.0 / std::numbers::pi,
                     std::atan2(y, 1.0 - x) * 180.0 / std::numbers::pi);
  }
  // Like the viewer's, the time ends with the last flush.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds_of(RUSAGE_SELF) - cpu_before;
  XFreeGC(display, gc);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return Run{kFrames / seconds, cpu / kFrames};
}

// Back-to-back pairs of runs: the machine is shared, and the two runs of one
// pair see much the same load. The median pair of each figure is reported.
constexpr int kRounds = 5;
constexpr double kLeastFraction = 2.0;
constexpr double kMostCpuRatio = 1.25;

struct Round {
  Run viewer, bare;
  double server_viewer = 0, server_bare = 0;  // server CPU seconds per frame
  double fraction() const { return viewer.frames_per_s / bare.frames_per_s; }
  double cpu_ratio() const { return viewer.cpu_per_frame / bare.cpu_per_frame; }
};

// The rounds, sorted by the figure, and the median's figure.
std::vector<Round> sorted_by(std::vector<Round> rounds, double (Round::*figure)() const) {
  std::sort(rounds.begin(), rounds.end(),
            [figure](const Round& a, const Round& b) { return (a.*figure)() < (b.*figure)(); });
  return rounds;
}

double fraction = 0;   // the median round's throughput fraction
double cpu_ratio = 0;  // the median round's CPU ratio

void BM_ViewerAgainstBareXlib(benchmark::State& state) {
  TestDir dir;
  Xvfb xvfb(dir.file("xvfb.log"));
  std::vector<Round> rounds;
  while (state.KeepRunning()) {
    for (int i = 0; i < kRounds; ++i) {
      Round round;
      double server_viewer = 0;
      round.viewer = measure_viewer(dir, xvfb, i, &server_viewer);
      const double server_before = cpu_seconds(xvfb.pid());
      round.bare = run_bare_loop(xvfb);
      // The viewer's includes the little work of its start and stop.
      round.server_viewer = server_viewer / kFrames;
      round.server_bare = (cpu_seconds(xvfb.pid()) - server_before) / kFrames;
      rounds.push_back(round);
    }
    state.SetIterationTime(kFrames /
                           sorted_by(rounds, &Round::fraction)[kRounds / 2].viewer.frames_per_s);
  }
  const std::vector<Round> by_fraction = sorted_by(rounds, &Round::fraction);
  const Round& median = by_fraction[kRounds / 2];
  fraction = median.fraction();
  state.counters["viewer_frames_per_s"] = median.viewer.frames_per_s;
  state.counters["bare_frames_per_s"] = median.bare.frames_per_s;
  state.counters["fraction"] = fraction;
  state.counters["fraction_min"] = by_fraction.front().fraction();
  state.counters["fraction_max"] = by_fraction.back().fraction();
  // Server CPU per frame: equal on both sides when the drawing is what costs.
  state.counters["server_us_per_frame_viewer"] = median.server_viewer * 1e6;
  state.counters["server_us_per_frame_bare"] = median.server_bare * 1e6;
  const std::vector<Round> by_cpu = sorted_by(rounds, &Round::cpu_ratio);
  const Round& median_cpu = by_cpu[kRounds / 2];
  cpu_ratio = median_cpu.cpu_ratio();
  state.counters["cpu_us_per_frame_viewer"] = median_cpu.viewer.cpu_per_frame * 1e6;
  state.counters["cpu_us_per_frame_bare"] = median_cpu.bare.cpu_per_frame * 1e6;
  state.counters["cpu_ratio"] = cpu_ratio;
  state.counters["cpu_ratio_min"] = by_cpu.front().cpu_ratio();
  state.counters["cpu_ratio_max"] = by_cpu.back().cpu_ratio();
}
BENCHMARK(BM_ViewerAgainstBareXlib)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The repaints after an exposure.
constexpr int kUncovers = 30;
constexpr double kMostRepaintMs = 10.0;
// Where the crosshair of a pointer at (0.5, 0.5) crosses, away from the grid.
constexpr int kLookX = 300, kLookY = 100;

unsigned long pixel_at(Display* display, Window window, int x, int y) {
  XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return ~0UL;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return pixel;
}

// The median time in milliseconds from the unmapping of a cover over the
// picture to the first look that finds the pixel at kLookX, kLookY as it was.
double median_repaint_ms(Display* display, Window window) {
  XSync(display, False);
  const unsigned long shown = pixel_at(display, window, kLookX, kLookY);
  const unsigned long black = XBlackPixel(display, XDefaultScreen(display));
  std::vector<double> times;
  for (int i = 0; i < kUncovers; ++i) {
    const Window cover =
        XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, 600, 600, 0, black, black);
    XSelectInput(display, cover, ExposureMask);
    XMapRaised(display, cover);
    XEvent event;
    XWindowEvent(display, cover, ExposureMask, &event);
    XSync(display, False);
    const auto start = std::chrono::steady_clock::now();
    XUnmapWindow(display, cover);
    XSync(display, False);
    while (pixel_at(display, window, kLookX, kLookY) != shown &&
           std::chrono::steady_clock::now() - start < 5s) {
    }
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    XDestroyWindow(display, cover);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A client that paints the frame on each exposure, from a thread that waits
// in XNextEvent, until a client message comes.
class BareRepainter {
 public:
  explicit BareRepainter(const Xvfb& xvfb) : display_(XOpenDisplay(xvfb.display().c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open " + xvfb.display());
    const unsigned long white = XWhitePixel(display_, 0);
    window_ = XCreateSimpleWindow(display_, XDefaultRootWindow(display_), 0, 0, 600, 600, 0, white,
                                  white);
    XSelectInput(display_, window_, ExposureMask);
    XMapWindow(display_, window_);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    XEvent event;
    XWindowEvent(display_, window_, ExposureMask, &event);
    paint();
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~BareRepainter() {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.format = 32;
    Display* other = XOpenDisplay(DisplayString(display_));
    if (other != nullptr) {
      XSendEvent(other, window_, False, NoEventMask, &event);
      XCloseDisplay(other);
    }
    thread_.join();
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  BareRepainter(const BareRepainter&) = delete;
  BareRepainter& operator=(const BareRepainter&) = delete;

  Window window() const { return window_; }

 private:
  void paint() { paint_bare_frame(display_, window_, gc_, 300, 300, 90.0, 90.0); }
  void serve() {
    for (;;) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage) return;
      if (event.type == Expose && event.xexpose.count == 0) paint();
    }
  }

  Display* display_;
  Window window_ = 0;
  GC gc_ = nullptr;
  std::thread thread_;
};

double viewer_repaint_ms = 0;
double bare_repaint_ms = 0;

void BM_RepaintAfterExposure(benchmark::State& state) {
  TestDir dir;
  Xvfb xvfb(dir.file("xvfb.log"));
  while (state.KeepRunning()) {
    {
      tolvo::test::write_file(dir.file("scenario.cfg"),
                              "devices = ( { id = 0x0B8C0001; address = 0x2B; name = \"Panel\";\n"
                              "  events = ( { after = 0; type = 0; x = 0.5; y = 0.5; } ); } );\n");
      const std::string trace = dir.file("trace-repaint");
      Process viewer({{TOLVO_SANDBOX},
                      {{"DISPLAY", xvfb.display()},
                       {"TOLVO_SIM_SCENARIO", dir.file("scenario.cfg")},
                       {"TOLVO_SIM_TRACE", trace}},
                      dir.path()});
      if (!viewer.wait_for_line(trace, "idle", 60s))
        throw std::runtime_error("the viewer never reported idle");
      tolvo::test::XClient client(xvfb.display());
      const std::optional<tolvo::test::WindowInfo> window =
          client.find_window("tolvo-sandbox", 30s);
      if (!window) throw std::runtime_error("no viewer window");
      Display* display = XOpenDisplay(xvfb.display().c_str());
      if (display == nullptr) throw std::runtime_error("cannot open " + xvfb.display());
      // The frame is painted once the idle line is written, but it may still
      // be on its way to the server.
      std::this_thread::sleep_for(200ms);
      viewer_repaint_ms = median_repaint_ms(display, window->id);
      XCloseDisplay(display);
      viewer.send_signal(SIGTERM);
      viewer.wait(60s);
    }
    {
      BareRepainter bare(xvfb);
      Display* display = XOpenDisplay(xvfb.display().c_str());
      if (display == nullptr) throw std::runtime_error("cannot open " + xvfb.display());
      bare_repaint_ms = median_repaint_ms(display, bare.window());
      XCloseDisplay(display);
    }
    state.SetIterationTime(viewer_repaint_ms / 1e3);
  }
  state.counters["viewer_repaint_ms"] = viewer_repaint_ms;
  state.counters["bare_repaint_ms"] = bare_repaint_ms;
}
BENCHMARK(BM_RepaintAfterExposure)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The bare repainter draws from a thread of its own.
  XInitThreads();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Each benchmark that ran leaves its figures; one left out by a filter
  // leaves none.
  const bool throughput_ran = fraction > 0 && std::isfinite(cpu_ratio) && cpu_ratio > 0;
  if (!throughput_ran && viewer_repaint_ms <= 0) return 2;
  const int cpus = tolvo::bench::usable_cpus();
  std::printf("usable CPUs: %d\n", cpus);
  if (cpus < 2) {
    std::printf(
        "cannot judge on one CPU: the viewer, the library's thread and the X server "
        "take turns on it\n");
    return 0;
  }
  int status = 0;
  if (throughput_ran) {
    std::printf(
        "viewer throughput as a fraction of the bare Xlib loop: %.3f (at least %.2f expected)\n",
        fraction, kLeastFraction);
    std::printf("viewer CPU time per frame against the bare loop's: %.3f (at most %.2f expected)\n",
                cpu_ratio, kMostCpuRatio);
    // Time per frame against the bare loop's, for the summary of all benchmarks.
    std::printf("sandbox ratio: %.3f\n", 1.0 / fraction);
    std::printf("sandbox cpu ratio: %.3f\n", cpu_ratio);
    if (fraction < kLeastFraction) {
      std::printf("missed: throughput fraction %.3f is below %.2f\n", fraction, kLeastFraction);
      status = 1;
    }
    if (cpu_ratio > kMostCpuRatio) {
      std::printf("missed: CPU ratio %.3f is above %.2f\n", cpu_ratio, kMostCpuRatio);
      status = 1;
    }
  }
  if (viewer_repaint_ms > 0) {
    std::printf(
        "repaint after an exposure: %.2f ms, a bare client's %.2f ms (at most %.0f ms "
        "expected)\n",
        viewer_repaint_ms, bare_repaint_ms, kMostRepaintMs);
    if (bare_repaint_ms > 0)
      std::printf("sandbox repaint ratio: %.3f\n", viewer_repaint_ms / bare_repaint_ms);
    if (viewer_repaint_ms > kMostRepaintMs) {
      std::printf("missed: repaint after an exposure %.2f ms is above %.0f ms\n", viewer_repaint_ms,
                  kMostRepaintMs);
      status = 1;
    }
  }
  return status;
}
