// tolvo-sandbox end to end: the real viewer on a private Xvfb, driven by
// simulator scenarios, with its window read back pixel by pixel.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/events.h"
#include "sandbox/frame_geometry.h"
#include "tests/harness/files.h"
#include "tests/harness/process.h"
#include "tests/harness/trace.h"
#include "tests/sandbox/xserver.h"

namespace tolvo::test {
namespace {

using namespace std::chrono_literals;
using frame_geometry::kLastPixel;

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kGrey = 0x666666;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kMagenta = 0xFF00FF;
constexpr int kSize = frame_geometry::kWindowSize;
// The expected pictures below are drawn with the viewer's names for its
// layout; each is pinned to its number here, so that a changed constant fails
// these tests instead of moving the viewer and its expected picture together.
static_assert(frame_geometry::kWindowSize == 600 && kLastPixel == 599);
static_assert(frame_geometry::kGridLines[0] == 200 && frame_geometry::kGridLines[1] == 400);
static_assert(frame_geometry::kTickTop == 560);
static_assert(frame_geometry::kBoxTop == 580 && frame_geometry::kBoxHeight == 599);
// An event type and a data kind that the viewer does not know.
constexpr uint32_t kUnknownType = 7;
constexpr uint32_t kUnknownKind = 4;
// Milliseconds after the start by which the viewer has printed its method line.
constexpr int kAfterMethodLine = 300;

// The picture the viewer should show, painted from the known numbers with
// axis-parallel lines only (X draws those exactly).
class Canvas {
 public:
  Canvas() : image_{kSize, kSize, std::vector<uint32_t>(size_t{kSize} * kSize, kWhite)} {}

  void hline(int64_t y, int64_t x1, int64_t x2, uint32_t colour) {
    if (y < 0 || y >= kSize) return;
    for (int64_t x = std::max<int64_t>(std::min(x1, x2), 0);
         x <= std::min<int64_t>(std::max(x1, x2), kSize - 1); ++x)
      set(x, y, colour);
  }
  void vline(int64_t x, int64_t y1, int64_t y2, uint32_t colour) {
    if (x < 0 || x >= kSize) return;
    for (int64_t y = std::max<int64_t>(std::min(y1, y2), 0);
         y <= std::min<int64_t>(std::max(y1, y2), kSize - 1); ++y)
      set(x, y, colour);
  }
  // XDrawRectangle's outline: corners (x, y) and (x + width, y + height).
  void box(int64_t x, int64_t width, uint32_t colour) {
    const int64_t y = frame_geometry::kBoxTop, height = frame_geometry::kBoxHeight;
    hline(y, x, x + width, colour);
    hline(y + height, x, x + width, colour);
    vline(x, y, y + height, colour);
    vline(x + width, y, y + height, colour);
  }
  void grid() {
    for (int at : frame_geometry::kGridLines) {
      vline(at, 0, kLastPixel, kGrey);
      hline(at, 0, kLastPixel, kGrey);
    }
  }
  void crosshair(int64_t x, int64_t y) {
    vline(x, 0, kLastPixel, kRed);
    hline(y, 0, kLastPixel, kRed);
  }
  void tick(int64_t x, uint32_t colour) { vline(x, frame_geometry::kTickTop, kLastPixel, colour); }
  const Image& image() const { return image_; }

 private:
  void set(int64_t x, int64_t y, uint32_t colour) {
    image_.pixels[static_cast<size_t>(y * kSize + x)] = colour;
  }
  Image image_;
};

// "(x, y) is 0xff0000, expected 0x666666" for the first few differences.
std::string differences(const Image& actual, const Image& expected) {
  if (actual.width != expected.width || actual.height != expected.height)
    return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height);
  std::string text;
  int count = 0;
  char line[96];
  for (int y = 0; y < actual.height; ++y)
    for (int x = 0; x < actual.width; ++x) {
      if (actual.at(x, y) == expected.at(x, y)) continue;
      if (++count <= 8) {
        snprintf(line, sizeof line, "(%d, %d) is 0x%06x, expected 0x%06x\n", x, y, actual.at(x, y),
                 expected.at(x, y));
        text += line;
      }
    }
  if (count > 8) text += std::to_string(count) + " pixels differ\n";
  return text;
}

// True when a pixel of `colour` lies within one pixel of (x, y): X's slanted
// thin lines may step a pixel either way, and a crossing line may cover one.
bool near(const Image& image, int x, int y, uint32_t colour) {
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int px = x + dx, py = y + dy;
      if (px >= 0 && py >= 0 && px < image.width && py < image.height && image.at(px, py) == colour)
        return true;
    }
  return false;
}

std::string device(const char* id, const char* address, const std::string& extra) {
  return std::string("{ id = ") + id + "; address = " + address + "; name = \"device\";" + extra +
         " }";
}
std::string vekta(const std::string& events, const char* params = "") {
  return device("0x0B8C000E", "0x1A", std::string(params) + " events = (" + events + ");");
}
std::string other(const std::string& events) {
  return device("0x0B8C0001", "0x2B", " events = (" + events + ");");
}
std::string scenario(const std::string& devices) { return "devices = (" + devices + ");\n"; }

// The start of a scripted event's group: its time and its type.
std::string event_head(int after, uint32_t type) {
  return "{ after = " + std::to_string(after) + "; type = " + std::to_string(type) + ";";
}
std::string pointer(int after, const char* x, const char* y) {
  return event_head(after, EVENT_POINTER) + " x = " + x + "; y = " + y + "; }";
}
std::string pointer_words(int after, const char* x_bits, const char* y_bits) {
  return event_head(after, EVENT_POINTER) + " words = [ " + x_bits + ", " + y_bits + ", 0 ]; }";
}
std::string data(int after, uint32_t kind, const std::string& a, const std::string& b) {
  return event_head(after, EVENT_DATA) + " kind = " + std::to_string(kind) + "; a = " + a +
         "; b = " + b + "; }";
}
// The kind, as the first word, may be one that the viewer does not know.
std::string data_words(int after, uint32_t kind, const char* a, const char* b) {
  return event_head(after, EVENT_DATA) + " words = [ " + std::to_string(kind) + ", " + a + ", " +
         b + " ]; }";
}
std::string plain(int after, uint32_t type) { return event_head(after, type) + " }"; }
std::string events(std::initializer_list<std::string> list) {
  std::string joined;
  for (const std::string& e : list) joined += (joined.empty() ? "" : ", ") + e;
  return joined;
}

// The devices of the scenarios below as the trace names them.
constexpr const char* kOtherDevice = "0xb8c0001 0x2b";
constexpr const char* kVektaDevice = "0xb8c000e 0x1a";
// A streaming device's count of events delivered by the stop, which varies.
constexpr int kAnyCount = -1;

// The trace, without its idle lines, of one run of the viewer: the library
// set up, `devices_found` devices found, the first one's run (none when it
// was not started), then the library shut down.
std::vector<std::string> viewer_trace(int devices_found,
                                      const std::vector<std::string>& device_run = {}) {
  std::vector<std::string> trace = {"init", "set_input_handler program",
                                    "update_devices " + std::to_string(devices_found)};
  trace.insert(trace.end(), device_run.begin(), device_run.end());
  trace.insert(trace.end(), {"shutdown", "~Core"});
  return trace;
}

// The first device's run: started, the Vekta board's method read (when
// `vekta_method` is given, as the trace shows its value), then stopped after
// `delivered` events. With kAnyCount the stop line ends at "delivered=", as
// without_counts leaves it.
std::vector<std::string> device_run(const std::string& device, int delivered,
                                    const std::string& vekta_method = "") {
  std::vector<std::string> lines = {"start " + device};
  if (!vekta_method.empty()) {
    lines.push_back("get_parameter " + device.substr(0, device.find(' ')) + " vekta.method " +
                    vekta_method);
  }
  lines.push_back("stop " + device + " delivered=" +
                  (delivered == kAnyCount ? "" : std::to_string(delivered) + " dropped=0"));
  return lines;
}

// `trace` with its stop lines cut after "delivered=".
std::vector<std::string> without_counts(std::vector<std::string> trace) {
  constexpr std::string_view kDelivered = " delivered=";
  for (std::string& line : trace) {
    const size_t at = line.find(kDelivered);
    if (line.rfind("stop ", 0) == 0 && at != std::string::npos) line.resize(at + kDelivered.size());
  }
  return trace;
}

// The trace of a run whose device delivered until the stop: the device
// started, then stopped, and the library shut down in order.
void expect_device_stopped_in_order(const std::vector<std::string>& trace) {
  EXPECT_EQ(without_counts(trace), viewer_trace(1, device_run(kOtherDevice, kAnyCount)));
}

struct ViewerRun {
  ProcessResult result;
  std::optional<WindowInfo> window;
  Image image;
};

class SandboxTest : public ::testing::Test {
 protected:
  SandboxTest() : xvfb_(viewer_.dir().file("xvfb.log")) {}

  std::string trace_path() const { return viewer_.trace_path(); }

  ProcessOptions options(const std::string& scenario_text) {
    viewer_.scenario(scenario_text);
    ProcessOptions options = viewer_.options({});
    options.env["DISPLAY"] = xvfb_.display();
    return options;
  }

  // Runs the viewer until `ready` appears in the trace (or, when empty, until
  // its window is up), looks at the window, then stops it with `signo`.
  ViewerRun run_viewer(const std::string& scenario_text, const std::string& ready = "idle",
                       int signo = SIGTERM) {
    ViewerRun run;
    Process viewer(options(scenario_text));
    if (!ready.empty()) {
      EXPECT_TRUE(viewer.wait_for_line(trace_path(), ready, 30s)) << "no " << ready << " line";
    }
    XClient client(xvfb_.display());
    run.window = client.find_window("tolvo-sandbox", 30s);
    if (run.window) {
      run.image = client.capture(*run.window);
      save_png(viewer_.dir().file("window.png"), run.image);
    }
    viewer.send_signal(signo);
    run.result = viewer.wait(30s);
    return run;
  }

  void expect_image(const ViewerRun& run, const Canvas& expected) {
    ASSERT_TRUE(run.window) << "no window";
    const std::string diff = differences(run.image, expected.image());
    if (!diff.empty()) save_png(viewer_.dir().file("expected.png"), expected.image());
    EXPECT_EQ(diff, "");
  }

  void expect_clean_exit(const ViewerRun& run) {
    EXPECT_TRUE(run.result.exited && run.result.exit_status == 0) << describe(run.result);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(trace_violations(trace_path()), std::vector<std::string>{});
  }

  ProgramCase viewer_{TOLVO_SANDBOX};
  Xvfb xvfb_;
};

Canvas grid_with_crosshair(int x, int y) {
  Canvas canvas;
  canvas.grid();
  canvas.crosshair(x, y);
  return canvas;
}

// Camera marks drawn over `canvas` in the viewer's order: a's tick and box,
// b's, then the rays, which the caller paints when they are axis-parallel.
void cameras(Canvas& canvas, int tick_a, int64_t box_a, int64_t width_a, int tick_b, int64_t box_b,
             int64_t width_b) {
  canvas.tick(tick_a, kGreen);
  canvas.box(box_a, width_a, kGreen);
  canvas.tick(tick_b, kMagenta);
  canvas.box(box_b, width_b, kMagenta);
}

// Both rays at 0 degrees run along the top edge; b's, drawn last, covers a's.
void rays_along_top(Canvas& canvas) {
  canvas.hline(0, 0, 800, kGreen);
  canvas.hline(0, -201, kLastPixel, kMagenta);
}

TEST_F(SandboxTest, PointerOfAnotherDeviceDrawsCrosshairAndLogsOtherEvents) {
  const ViewerRun run = run_viewer(scenario(
      other(events({pointer(0, "0.5", "0.25"), plain(10, EVENT_KEY), plain(20, EVENT_STATUS),
                    plain(30, kUnknownType), data(40, DATA_CAMERA_POSITION, "320", "100"),
                    data(50, DATA_CAMERA_ANGLE, "45.0", "45.0")}))));
  expect_clean_exit(run);
  // No method line and no table position for a device other than the Vekta
  // board; key, status and unknown events are logged and draw nothing.
  EXPECT_EQ(run.result.out,
            "[Sandbox]:Constructor\nevent: key\nevent: status\nevent: unknown\n"
            "[Sandbox]:Destructor\n");
  expect_image(run, grid_with_crosshair(300, 150));
  EXPECT_EQ(trace_without_idle(trace_path()), viewer_trace(1, device_run(kOtherDevice, 6)));
}

TEST_F(SandboxTest, WindowAtOriginTitledAndWhiteBeforeAnyPointerEvent) {
  // No device at all: the window is there all the same, and nothing is
  // stopped, but the core is shut down.
  const ViewerRun run = run_viewer(scenario(""), "");
  expect_clean_exit(run);
  ASSERT_TRUE(run.window);
  EXPECT_EQ(run.window->x, 0);
  EXPECT_EQ(run.window->y, 0);
  EXPECT_EQ(run.window->width, kSize);
  EXPECT_EQ(run.window->height, kSize);
  EXPECT_EQ(run.window->border_width, 0);
  expect_image(run, Canvas());
  EXPECT_EQ(run.result.out, "[Sandbox]:Constructor\n[Sandbox]:Destructor\n");
  EXPECT_EQ(trace_without_idle(trace_path()), viewer_trace(0));
}

TEST_F(SandboxTest, PointerAtOneOneLeavesOnlyTheGrid) {
  const ViewerRun run = run_viewer(scenario(other(pointer(0, "1.0", "1.0"))));
  expect_clean_exit(run);
  Canvas grid;
  grid.grid();
  expect_image(run, grid);
}

TEST_F(SandboxTest, VektaDefaultsBeforeAnyCameraData) {
  // A data event of an unknown kind changes nothing; one after the last
  // pointer event shows nowhere. The device delivers from its start on, and
  // the method line follows the start, so the first printing event comes a
  // while later. The first position is multiplied in double: in float it
  // would print as 16.2729,12.309.
  const ViewerRun run = run_viewer(
      scenario(vekta(events({data(0, kUnknownKind, "320", "100"),
                             pointer(kAfterMethodLine, "0.104313135", "0.104313135"),
                             pointer(kAfterMethodLine + 5, "0.5", "0.25"),
                             data(kAfterMethodLine + 10, DATA_CAMERA_POSITION, "320", "320")}),
                     " params = ( { name = \"vekta.method\"; value = 2; } );")));
  expect_clean_exit(run);
  EXPECT_EQ(run.result.out,
            "[Sandbox]:Constructor\nVekta driver is using method: 2\n"
            "Table position: 16.2728,12.3089\nTable position: 78,29.5\n[Sandbox]:Destructor\n");
  Canvas expected = grid_with_crosshair(300, 150);
  // Both ticks at column 0; a's box at 0 width 0, b's at 0 width 1.
  cameras(expected, 0, 0, 0, 0, 0, 1);
  rays_along_top(expected);
  expect_image(run, expected);
  EXPECT_EQ(trace_without_idle(trace_path()), viewer_trace(1, device_run(kVektaDevice, 4, "2")));
}

// The Vekta board's cameras at positions, widths and angles whose marks are
// all axis-parallel, and the frame that they give with a pointer at (0.1, 0.9).
std::string vekta_at_right_angles() {
  return scenario(vekta(events(
      {data(0, DATA_CAMERA_POSITION, "320", "100"), data(0, DATA_CAMERA_WIDTH, "64", "10"),
       data(0, DATA_CAMERA_ANGLE, "90.0", "90.0"), pointer(kAfterMethodLine, "0.1", "0.9")})));
}
Canvas frame_at_right_angles() {
  Canvas expected = grid_with_crosshair(60, 540);
  cameras(expected, 300, 269, 60, 93, 89, 9);
  // At 90 degrees each ray runs down its own side.
  expected.vline(0, 0, 800, kGreen);
  expected.vline(kLastPixel, 0, 800, kMagenta);
  return expected;
}
constexpr const char* kRightAnglesOutput =
    "[Sandbox]:Constructor\nVekta driver is using method: 0\nTable position: 15.6,106.2\n"
    "[Sandbox]:Destructor\n";

TEST_F(SandboxTest, VektaCameraPositionsWidthsAndRightAngles) {
  const ViewerRun run = run_viewer(vekta_at_right_angles());
  expect_clean_exit(run);
  // No parameter in the scenario: the method stays at its initial 0.
  EXPECT_EQ(run.result.out, kRightAnglesOutput);
  expect_image(run, frame_at_right_angles());
}

struct RayCase {
  const char* angle_a;
  const char* angle_b;
  int end_ax, end_ay;
  int end_bx, end_by;
};

// Short names in test listings instead of the bytes of the case.
void PrintTo(const RayCase& c, std::ostream* out) { *out << c.angle_a << "/" << c.angle_b; }

class SandboxRayTest : public SandboxTest, public ::testing::WithParamInterface<RayCase> {};

TEST_P(SandboxRayTest, RaysRunFromTheTopCornersToTheirEnds) {
  const RayCase& c = GetParam();
  const ViewerRun run = run_viewer(scenario(vekta(
      events({data(0, DATA_CAMERA_ANGLE, c.angle_a, c.angle_b), pointer(10, "0.5", "0.25")}))));
  expect_clean_exit(run);
  ASSERT_TRUE(run.window);
  // Points along each ray, inside the window and away from its corner.
  for (double f : {0.1, 0.25, 0.4, 0.55, 0.7}) {
    const int ax = static_cast<int>(f * c.end_ax), ay = static_cast<int>(f * c.end_ay);
    const int bx = static_cast<int>(kLastPixel + f * (c.end_bx - kLastPixel)),
              by = static_cast<int>(f * c.end_by);
    if (ax < kSize && ay < kSize) {
      EXPECT_TRUE(near(run.image, ax, ay, kGreen)) << "a at " << ax << "," << ay;
    }
    if (bx >= 0 && by < kSize) {
      EXPECT_TRUE(near(run.image, bx, by, kMagenta)) << "b at " << bx << "," << by;
    }
  }
  // A ray that ends inside the window stops there.
  if (c.end_ax < kLastPixel - 1 && c.end_ay < kLastPixel - 1) {
    EXPECT_TRUE(near(run.image, c.end_ax, c.end_ay, kGreen));
    EXPECT_NE(run.image.at(c.end_ax + 2, c.end_ay + 2), kGreen);
  }
  if (c.end_bx > 1 && c.end_by < kLastPixel - 1) {
    EXPECT_TRUE(near(run.image, c.end_bx, c.end_by, kMagenta));
    EXPECT_NE(run.image.at(c.end_bx - 2, c.end_by + 2), kMagenta);
  }
}

INSTANTIATE_TEST_SUITE_P(Angles, SandboxRayTest,
                         ::testing::Values(RayCase{"45.0", "45.0", 565, 565, 33, 565},
                                           RayCase{"30.0", "60.0", 692, 400, 199, 692}),
                         [](const ::testing::TestParamInfo<RayCase>& param_info) {
                           // Appended, not "A" + std::string: GCC 12 at -O3 takes the
                           // insert at the front for an overlapping copy (-Wrestrict).
                           std::string name = "A";
                           name += std::to_string(std::atoi(param_info.param.angle_a));
                           name += "B";
                           name += std::to_string(std::atoi(param_info.param.angle_b));
                           return name;
                         });

// Values far outside the window must not wrap into it through X's 16-bit
// coordinates, nor be undefined on the way (the suite runs under UBSan).
struct FarCase {
  const char* name;
  bool vekta;
  std::string events;
  // What shows besides the grid and, for the Vekta board, the rays along the
  // top edge: painted by the case.
  void (*paint)(Canvas&);
};

void PrintTo(const FarCase& c, std::ostream* out) { *out << c.name; }

class SandboxFarValueTest : public SandboxTest, public ::testing::WithParamInterface<FarCase> {};

TEST_P(SandboxFarValueTest, NothingLandsInsideTheWindow) {
  const FarCase& c = GetParam();
  const ViewerRun run = run_viewer(scenario(c.vekta ? vekta(c.events) : other(c.events)));
  expect_clean_exit(run);
  Canvas expected;
  expected.grid();
  c.paint(expected);
  if (c.vekta) rays_along_top(expected);
  expect_image(run, expected);
}

std::string ToName(const ::testing::TestParamInfo<FarCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Values, SandboxFarValueTest,
    ::testing::Values(
        // 109.7266 x 600 is 65836, which 16 bits would wrap to column 300.
        FarCase{"PointerBeyondSixteenBits", false, pointer(0, "109.7266", "109.7266"),
                [](Canvas&) {}},
        FarCase{"PointerHuge", false, pointer(0, "3.0e38", "-3.0e38"), [](Canvas&) {}},
        // NaN, then +infinity.
        FarCase{"PointerNotANumber", false, pointer_words(0, "0x7FC00000", "0x7F800000"),
                [](Canvas&) {}},
        // Position 70225 puts camera a's tick at 65835 and its box at 65805..65865,
        // which would wrap to 299 and 269..329.
        FarCase{"CameraBeyondSixteenBits", true,
                events({data(0, DATA_CAMERA_POSITION, "70225", "0"),
                        data(0, DATA_CAMERA_WIDTH, "64", "2"), pointer(10, "2.0", "2.0")}),
                [](Canvas& canvas) {
                  canvas.tick(0, kMagenta);
                  canvas.box(0, 1, kMagenta);
                }},
        // Camera a at int32's ends: the box lies beyond int32 range on the right,
        // and far left; its width is negative, so no box at all.
        FarCase{"CameraAtInt32Limits", true,
                events({data_words(0, DATA_CAMERA_POSITION, "0x7FFFFFFF", "0x80000000"),
                        data_words(0, DATA_CAMERA_WIDTH, "0x80000000", "0x7FFFFFFF"),
                        pointer(10, "2.0", "2.0")}),
                // b: position -2^31, width 2^31 - 1: tick and box far left.
                [](Canvas&) {}},
        // A box wider than the protocol can carry still spans the window: only its
        // top edge shows, across the whole row.
        FarCase{"CameraBoxWiderThanTheWindow", true,
                events({data(0, DATA_CAMERA_POSITION, "320", "0"),
                        data_words(0, DATA_CAMERA_WIDTH, "0x7FFFFFFF", "2"),
                        pointer(10, "2.0", "2.0")}),
                [](Canvas& canvas) {
                  canvas.tick(300, kGreen);
                  canvas.hline(frame_geometry::kBoxTop, 0, kLastPixel, kGreen);
                  canvas.tick(0, kMagenta);
                  canvas.box(0, 1, kMagenta);
                }},
        FarCase{"CameraNegativeWidth", true,
                events({data(0, DATA_CAMERA_POSITION, "320", "100"),
                        data(0, DATA_CAMERA_WIDTH, "-64", "-10"), pointer(10, "2.0", "2.0")}),
                [](Canvas& canvas) {
                  canvas.tick(300, kGreen);
                  canvas.tick(93, kMagenta);
                }}),
    ToName);

// Angles without a direction draw no ray.
TEST_F(SandboxTest, AnglesWithoutDirectionDrawNoRay) {
  const ViewerRun run = run_viewer(scenario(vekta(events(
      {data_words(0, DATA_CAMERA_ANGLE, "0x7FC00000", "0xFF800000"), pointer(10, "2.0", "2.0")}))));
  expect_clean_exit(run);
  Canvas expected;
  expected.grid();
  cameras(expected, 0, 0, 0, 0, 0, 1);
  expect_image(run, expected);
}

TEST_F(SandboxTest, OnlyTheFirstOfSeveralDevicesIsStartedAndStopped) {
  const ViewerRun run = run_viewer(
      scenario(other(pointer(0, "0.5", "0.5")) + ", " + vekta(pointer(0, "0.1", "0.1"))));
  expect_clean_exit(run);
  EXPECT_EQ(run.result.out, "[Sandbox]:Constructor\n[Sandbox]:Destructor\n");
  EXPECT_EQ(trace_without_idle(trace_path()), viewer_trace(2, device_run(kOtherDevice, 1)));
}

TEST_F(SandboxTest, DeviceWithIdZeroIsStoppedToo) {
  const ViewerRun run =
      run_viewer(scenario(device("0", "0x5", " events = (" + pointer(0, "0.5", "0.5") + ");")));
  expect_clean_exit(run);
  EXPECT_EQ(trace_without_idle(trace_path()), viewer_trace(1, device_run("0x0 0x5", 1)));
}

// Console lines into a pipe whose reader has gone are lost, and end nothing:
// the device is still stopped and the library shut down in order.
TEST_F(SandboxTest, AGoneReaderOfTheOutputEndsNothing) {
  ProcessOptions run =
      options(scenario(other(events({plain(0, EVENT_KEY), pointer(10, "0.5", "0.5")}))));
  run.stdout_reader_gone = true;
  Process viewer(run);
  ASSERT_TRUE(viewer.wait_for_line(trace_path(), "idle", 30s));
  viewer.send_signal(SIGTERM);
  const ProcessResult result = viewer.wait(30s);
  EXPECT_EQ(describe(result), "exited 0");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(trace_without_idle(trace_path()), viewer_trace(1, device_run(kOtherDevice, 2)));
}

// Console lines into a full pipe that nobody reads (a pager waiting for a
// key): neither the library's thread nor the stop waits for the reader; the
// device is stopped, the library shut down, and what was dropped is said on
// standard error, unless that is the stalled pipe too.
struct StalledReaderCase {
  const char* what;
  std::string devices;
  bool stderr_stalled_too;
  std::string err_start;  // what standard error begins with
};

void PrintTo(const StalledReaderCase& c, std::ostream* os) { *os << c.what; }

class SandboxStalledReaderTest : public SandboxTest,
                                 public ::testing::WithParamInterface<StalledReaderCase> {};

TEST_P(SandboxStalledReaderTest, StopsInOrderAndSaysWhatWasDropped) {
  const StalledReaderCase& c = GetParam();
  ProcessOptions run = options(scenario(c.devices));
  run.stdout_stalled = true;
  run.stderr_stalled_too = c.stderr_stalled_too;
  Process viewer(run);
  ASSERT_TRUE(viewer.wait_for_line(trace_path(), "start ", 30s));
  std::this_thread::sleep_for(500ms);
  const auto signalled = std::chrono::steady_clock::now();
  viewer.send_signal(SIGTERM);
  const ProcessResult result = viewer.wait(30s);
  // Only a bound against hanging.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 15s);
  EXPECT_EQ(describe(result), "exited 0");
  EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start) << result.err;
  if (!c.err_start.empty()) {
    EXPECT_EQ(split_lines(result.err).size(), 1u) << result.err;
    EXPECT_NE(result.err.find(" of output were not written: their reader did not keep up\n"),
              std::string::npos)
        << result.err;
  }
  std::vector<std::string> calls = trace_without_idle(trace_path());
  for (std::string& line : calls) line = line.substr(0, line.find(" delivered="));
  const bool board = c.devices.find("0x0B8C000E") != std::string::npos;
  const std::string pair = board ? "0xb8c000e 0x1a" : "0xb8c0001 0x2b";
  std::vector<std::string> expected = {"init", "set_input_handler program", "update_devices 1",
                                       "start " + pair};
  if (board) expected.push_back("get_parameter 0xb8c000e vekta.method none");
  expected.insert(expected.end(), {"stop " + pair, "shutdown", "~Core"});
  EXPECT_EQ(calls, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, SandboxStalledReaderTest,
    ::testing::Values(
        // "[Sandbox]:Constructor", "event: key" and "[Sandbox]:Destructor".
        StalledReaderCase{"Events", other(events({plain(0, EVENT_KEY), pointer(10, "0.5", "0.5")})),
                          false,
                          "[Sandbox]:3 lines (54 bytes) of output were not written: their reader "
                          "did not keep up\n"},
        StalledReaderCase{"EventsWithStandardErrorStalledToo",
                          other(events({plain(0, EVENT_KEY), pointer(10, "0.5", "0.5")})), true,
                          ""},
        // The board's position line for each event of an endless stream, far
        // more than the console holds.
        StalledReaderCase{
            "EndlessBoardStream",
            device("0x0B8C000E", "0x1A", " motion = { count = 0; interval_us = 0; };"), false,
            "[Sandbox]:"}),
    [](const ::testing::TestParamInfo<StalledReaderCase>& param_info) {
      return std::string(param_info.param.what);
    });

// Standard output closed by the caller: the console lines are lost, and none
// of them may go into what takes the free descriptor 1 otherwise, the
// library's trace file here, or the X connection when there is no trace.
TEST_F(SandboxTest, AClosedStandardOutputPutsNoLineElsewhere) {
  ProcessOptions run = options(vekta_at_right_angles());
  run.argv = {"/bin/sh", "-c", "exec \"$0\" >&-", TOLVO_SANDBOX};
  Process viewer(run);
  ASSERT_TRUE(viewer.wait_for_line(trace_path(), "idle", 30s));
  XClient client(xvfb_.display());
  const std::optional<WindowInfo> window = client.find_window("tolvo-sandbox", 30s);
  ASSERT_TRUE(window) << "no window";
  const Image expected = frame_at_right_angles().image();
  EXPECT_EQ(differences(client.wait_for_image(*window, expected, 10s), expected), "");
  viewer.send_signal(SIGTERM);
  const ProcessResult result = viewer.wait(30s);
  EXPECT_EQ(describe(result), "exited 0");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(trace_without_idle(trace_path()), viewer_trace(1, device_run(kVektaDevice, 4, "none")));
}

class SandboxSignalTest : public SandboxTest, public ::testing::WithParamInterface<int> {};

TEST_P(SandboxSignalTest, EachStopSignalEndsTheRunCleanly) {
  const ViewerRun run = run_viewer(scenario(other(pointer(0, "0.5", "0.5"))), "idle", GetParam());
  expect_clean_exit(run);
  EXPECT_EQ(run.result.out, "[Sandbox]:Constructor\n[Sandbox]:Destructor\n");
  EXPECT_EQ(count_lines(read_lines(trace_path()), "stop " + std::string(kOtherDevice)), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, SandboxSignalTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGABRT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return std::string(sigabbrev_np(param_info.param));
                         });

// SIGQUIT keeps its default: whoever sends it wants the process ended with a
// core, not an orderly stop.
TEST_F(SandboxTest, QuitSignalKeepsItsDefault) {
  const ViewerRun run = run_viewer(scenario(other(pointer(0, "0.5", "0.5"))), "idle", SIGQUIT);
  EXPECT_FALSE(run.result.exited) << describe(run.result);
  EXPECT_EQ(run.result.term_signal, SIGQUIT);
  EXPECT_EQ(count_lines(read_lines(trace_path()), "stop "), 0);
}

// What desktop tools and window managers go by, as xprop shows it; the
// size hints, read as a window manager reads them, fix it at 600x600.
TEST_F(SandboxTest, WindowCarriesClassPidHostAndFixedSize) {
  Process viewer(options(scenario("")));
  XClient client(xvfb_.display());
  const std::optional<WindowInfo> window = client.find_window("tolvo-sandbox", 30s);
  ASSERT_TRUE(window) << "no window";
  char id[32];
  snprintf(id, sizeof id, "0x%lx", window->id);
  ProcessOptions xprop;
  xprop.argv = {"/usr/bin/xprop", "-display", xvfb_.display(), "-id", id};
  const ProcessResult shown = run_process(xprop, {}, 30s);
  ASSERT_EQ(describe(shown), "exited 0") << shown.err;
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::vector<std::string> lines = split_lines(shown.out);
  for (const std::string& expected : {
           std::string("WM_CLASS(STRING) = \"tolvo-sandbox\", \"Tolvo-sandbox\""),
           std::string("WM_NAME(STRING) = \"tolvo-sandbox\""),
           std::string("_NET_WM_NAME(UTF8_STRING) = \"tolvo-sandbox\""),
           "_NET_WM_PID(CARDINAL) = " + std::to_string(viewer.pid()),
           "WM_CLIENT_MACHINE(STRING) = \"" + std::string(host) + "\"",
       }) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\nin:\n"
                                                                            << shown.out;
  }
  EXPECT_EQ(client.size_hints(window->id),
            "position 0,0 size 600x600 minimum 600x600 maximum 600x600");
  viewer.send_signal(SIGTERM);
  EXPECT_EQ(describe(viewer.wait(30s)), "exited 0");
}

// A server that stops answering (a suspended server, or another client's
// grab) holds up no part of a stop: the device is stopped, the library shut
// down and the process gone, whether the device was streaming or idle. The
// bound only keeps a hang from hanging the test.
enum class Hold { kSuspended, kGrabbed };

struct HeldServerCase {
  const char* name;
  Hold hold;
  bool streaming;
};

void PrintTo(const HeldServerCase& c, std::ostream* out) { *out << c.name; }

class SandboxHeldServerTest : public SandboxTest,
                              public ::testing::WithParamInterface<HeldServerCase> {};

// Holds the server as the case says until it goes out of scope, whatever the
// test's outcome, so that the fixture can end the server.
class ServerHold {
 public:
  ServerHold(Hold hold, const Xvfb& xvfb) : server_pid_(xvfb.pid()) {
    if (hold == Hold::kSuspended) {
      suspended_ = kill(server_pid_, SIGSTOP) == 0;
      return;
    }
    ProcessOptions grab;
    grab.argv = {SANDBOX_GRAB_SERVER, xvfb.display()};
    grabber_.emplace(grab);
    eventually([this] { return grabber_->out_so_far().find("grabbed") != std::string::npos; }, 30s);
  }
  ~ServerHold() {
    if (suspended_) kill(server_pid_, SIGCONT);
  }
  ServerHold(const ServerHold&) = delete;
  ServerHold& operator=(const ServerHold&) = delete;

  bool held() { return suspended_ || (grabber_ && grabber_->out_so_far() == "grabbed\n"); }

 private:
  pid_t server_pid_;
  bool suspended_ = false;
  std::optional<Process> grabber_;
};

TEST_P(SandboxHeldServerTest, StopEndsTheRunInOrderWithoutWaitingForTheServer) {
  const HeldServerCase& c = GetParam();
  const char* motion = c.streaming ? " motion = { count = 0; interval_us = 0; };" : "";
  Process viewer(options(scenario(device("0x0B8C0001", "0x2B", motion))));
  ASSERT_TRUE(viewer.wait_for_line(trace_path(), "start", 30s));
  {
    XClient client(xvfb_.display());
    ASSERT_TRUE(client.find_window("tolvo-sandbox", 30s)) << "no window";
  }
  ServerHold hold(c.hold, xvfb_);
  ASSERT_TRUE(hold.held());
  // Long enough for a stream to fill the connection's buffers.
  std::this_thread::sleep_for(300ms);
  viewer.send_signal(SIGTERM);
  // The server stays held until the test ends, so a viewer that waited for it
  // would never end: the bound only keeps such a fault from hanging the test.
  const ProcessResult result = viewer.wait(30s);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << describe(result);
  EXPECT_EQ(result.err, "[Sandbox]:Display \"" + xvfb_.display() +
                            "\" does not answer; its connection was closed without waiting\n");
  EXPECT_EQ(result.out, "[Sandbox]:Constructor\n[Sandbox]:Destructor\n");
  EXPECT_EQ(trace_violations(trace_path()), std::vector<std::string>{});
  expect_device_stopped_in_order(trace_without_idle(trace_path()));
}

INSTANTIATE_TEST_SUITE_P(
    Held, SandboxHeldServerTest,
    ::testing::Values(HeldServerCase{"SuspendedWhileStreaming", Hold::kSuspended, true},
                      HeldServerCase{"SuspendedWhileIdle", Hold::kSuspended, false},
                      HeldServerCase{"GrabbedWhileStreaming", Hold::kGrabbed, true},
                      HeldServerCase{"GrabbedWhileIdle", Hold::kGrabbed, false}),
    [](const ::testing::TestParamInfo<HeldServerCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A server that is stopped holds the device back no more than a fast one:
// the handler hands over only the newest frame and waits for none to be
// drawn, so the device's stream ends (its idle line) while the server is
// still stopped. Once the server runs again the window shows the newest
// frame, camera data of the last events included, and every position line
// has been printed in order.
TEST_F(SandboxTest, StoppedServerHoldsNoEventBackAndTheNewestFrameShowsOnceItRuns) {
  // Far more frames than the connection's buffers hold; due once the server
  // has been stopped.
  constexpr int kStaleFrames = 10000;
  constexpr int kDueAfterMs = 1500;
  std::string list = data(kDueAfterMs, DATA_CAMERA_ANGLE, "45.0", "45.0");
  for (int i = 0; i < kStaleFrames; ++i) list += ", " + pointer(kDueAfterMs, "0.5", "0.25");
  list += ", " + events({data(kDueAfterMs, DATA_CAMERA_POSITION, "320", "100"),
                         data(kDueAfterMs, DATA_CAMERA_WIDTH, "64", "10"),
                         data(kDueAfterMs, DATA_CAMERA_ANGLE, "90.0", "90.0"),
                         pointer(kDueAfterMs, "0.1", "0.9")});
  Process viewer(options(scenario(vekta(list))));
  ASSERT_TRUE(viewer.wait_for_line(trace_path(), "start", 30s));
  {
    XClient client(xvfb_.display());
    ASSERT_TRUE(client.find_window("tolvo-sandbox", 30s)) << "no window";
  }
  {
    ServerHold hold(Hold::kSuspended, xvfb_);
    ASSERT_TRUE(hold.held());
    // A handler that waited for the server would hold the stream until the
    // server runs again; the bound only keeps that from hanging the test.
    EXPECT_TRUE(viewer.wait_for_line(trace_path(), "idle", 30s))
        << "the stream did not end while the server was stopped";
  }
  XClient client(xvfb_.display());
  const std::optional<WindowInfo> window = client.find_window("tolvo-sandbox", 30s);
  ASSERT_TRUE(window) << "no window";
  const Image expected = frame_at_right_angles().image();
  const Image shown = client.wait_for_image(*window, expected, 10s);
  const std::string diff = differences(shown, expected);
  if (!diff.empty()) save_png(viewer_.dir().file("after-the-stop.png"), shown);
  EXPECT_EQ(diff, "");
  viewer.send_signal(SIGTERM);
  const ProcessResult result = viewer.wait(30s);
  EXPECT_EQ(describe(result), "exited 0");
  EXPECT_EQ(result.err, "");
  std::string out = "[Sandbox]:Constructor\nVekta driver is using method: 0\n";
  for (int i = 0; i < kStaleFrames; ++i) out += "Table position: 78,29.5\n";
  out += "Table position: 15.6,106.2\n[Sandbox]:Destructor\n";
  const auto first_difference =
      std::mismatch(out.begin(), out.end(), result.out.begin(), result.out.end());
  EXPECT_TRUE(result.out == out)
      << "differs from byte " << (first_difference.first - out.begin()) << " on: "
      << result.out.substr(static_cast<size_t>(first_difference.second - result.out.begin()), 200);
  EXPECT_EQ(trace_violations(trace_path()), std::vector<std::string>{});
  const std::vector<std::string> trace = trace_without_idle(trace_path());
  EXPECT_EQ(count_lines(trace, device_run(kVektaDevice, kStaleFrames + 5).back()), 1)
      << ::testing::PrintToString(trace);
}

// A run that a stop ended before its window was up: status 0, `err` alone on
// standard error, no device started and the library shut down.
void expect_ended_before_the_window(const ProcessResult& result,
                                    const std::vector<std::string>& trace, const std::string& err) {
  EXPECT_TRUE(result.exited && result.exit_status == 0) << describe(result);
  EXPECT_EQ(result.err, err);
  EXPECT_EQ(result.out, "[Sandbox]:Constructor\n[Sandbox]:Destructor\n");
  EXPECT_EQ(trace, viewer_trace(1));
}

// Held before the viewer starts, the server never answers its connection: a
// stop ends the run all the same, with no device started and the library
// shut down.
TEST_F(SandboxTest, StopBeforeTheServerAnswersEndsTheRunInOrder) {
  for (const Hold how : {Hold::kSuspended, Hold::kGrabbed}) {
    SCOPED_TRACE(how == Hold::kSuspended ? "suspended" : "grabbed");
    ServerHold hold(how, xvfb_);
    ASSERT_TRUE(hold.held());
    std::remove(trace_path().c_str());
    Process viewer(options(scenario(device("0x0B8C0001", "0x2B", ""))));
    ASSERT_TRUE(viewer.wait_for_line(trace_path(), "update_devices", 30s));
    std::this_thread::sleep_for(300ms);
    viewer.send_signal(SIGTERM);
    const ProcessResult result = viewer.wait(30s);
    expect_ended_before_the_window(
        result, trace_without_idle(trace_path()),
        "[Sandbox]:Display \"" + xvfb_.display() +
            "\" does not answer; the viewer ends without waiting for it\n");
  }
}

// Stands between the viewer and the server on a display of its own, and
// stops passing anything on once the viewer asks for its first colour: the
// server then seems to stall inside the window's set-up.
class RelayUntilAllocColor {
 public:
  explicit RelayUntilAllocColor(const std::string& server_display) {
    const std::string server_socket =
        "/tmp/.X11-unix/X" + server_display.substr(1, server_display.find('.') - 1);
    for (int number = 200; number < 400 && listener_ < 0; ++number) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // In the abstract namespace, which Xlib tries first: nothing to remove.
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const socklen_t size =
          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd, 1) == 0) {
        listener_ = fd;
        // Appended, not ":" + std::to_string: GCC 12 at -O3 takes that for an
        // overlapping copy.
        display_ = ":";
        display_ += std::to_string(number);
      } else {
        close(fd);
      }
    }
    if (listener_ < 0) throw std::runtime_error("no free display number for the relay");
    thread_ = std::thread([this, server_socket] { relay(server_socket); });
  }
  ~RelayUntilAllocColor() {
    ::shutdown(listener_, SHUT_RDWR);
    ended_ = true;
    thread_.join();
    close(listener_);
  }
  RelayUntilAllocColor(const RelayUntilAllocColor&) = delete;
  RelayUntilAllocColor& operator=(const RelayUntilAllocColor&) = delete;

  const std::string& display() const { return display_; }
  bool holding() const { return holding_; }

 private:
  void relay(const std::string& server_socket) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, server_socket.data(), server_socket.size());
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(client);
      close(server);
      return;
    }
    std::string requests;  // the client's bytes not yet passed on, from a request's start
    bool set_up = false;   // the connection's set-up request has been passed on
    while (!ended_ && !holding_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      char buffer[65536];
      if (fds[1].revents != 0) {
        const ssize_t n = read(server, buffer, sizeof buffer);
        if (n <= 0 || write(client, buffer, static_cast<size_t>(n)) != n) break;
      }
      if (fds[0].revents == 0) continue;
      const ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      requests.append(buffer, static_cast<size_t>(n));
      size_t length = 0;
      while (!holding_ && (length = next_length(requests, set_up)) != 0 &&
             length <= requests.size()) {
        if (set_up && static_cast<unsigned char>(requests[0]) == kAllocColor) {
          holding_ = true;
          break;
        }
        if (write(server, requests.data(), length) != static_cast<ssize_t>(length)) return;
        requests.erase(0, length);
        set_up = true;
      }
    }
    // Held: nothing more either way, until the viewer gives up the connection.
    char buffer[4096];
    while (!ended_) {
      pollfd fds[1] = {{client, POLLIN, 0}};
      if (poll(fds, 1, 50) > 0 && read(client, buffer, sizeof buffer) <= 0) break;
    }
    close(client);
    close(server);
  }

  // The length of the request at the start of `bytes`, or 0 while its length
  // is not there yet. The connection's set-up request is 12 bytes, then the
  // authorisation's name and data, each padded to 4.
  static size_t next_length(const std::string& bytes, bool set_up) {
    const auto u16 = [&bytes](size_t at) {
      return static_cast<size_t>(static_cast<unsigned char>(bytes[at])) |
             static_cast<size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    if (!set_up) {
      if (bytes.size() < 12) return 0;
      return 12 + (u16(6) + 3) / 4 * 4 + (u16(8) + 3) / 4 * 4;
    }
    if (bytes.size() < 4) return 0;
    if (u16(2) != 0) return u16(2) * 4;
    if (bytes.size() < 8) return 0;  // a big request: its length in the next four bytes
    uint32_t words = 0;
    std::memcpy(&words, bytes.data() + 4, sizeof words);
    return static_cast<size_t>(words) * 4;
  }

  static constexpr unsigned char kAllocColor = 84;
  int listener_ = -1;
  std::string display_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> holding_{false};
};

// A server that stalls inside the window's set-up, once the connection is
// open: a stop ends the run all the same, with no device started and one
// line on standard error; the colours that could not be allocated over the
// connection that the stop closed are no news.
TEST_F(SandboxTest, StopWhileTheServerStallsInTheWindowsSetUpEndsTheRunInOrder) {
  RelayUntilAllocColor relay(xvfb_.display());
  ProcessOptions viewer_options = options(scenario(device("0x0B8C0001", "0x2B", "")));
  viewer_options.env["DISPLAY"] = relay.display();
  Process viewer(viewer_options);
  ASSERT_TRUE(eventually([&relay] { return relay.holding(); }, 30s));
  viewer.send_signal(SIGTERM);
  const ProcessResult result = viewer.wait(30s);
  expect_ended_before_the_window(
      result, trace_without_idle(trace_path()),
      "[Sandbox]:Display \"" + relay.display() +
          "\" does not answer; its connection was closed without waiting\n");
}

// What a window manager can do to the viewer's window. A close request stops
// the viewer as a stop signal does. When the window or the connection goes
// away, the viewer says so once on standard error and fails, but still stops
// the device and shuts the library down in order. The device keeps drawing
// all along, so that the loss can meet either of the viewer's threads.
enum class WindowEnd { kCloseRequest, kDestroyWindow, kKillClient, kKillServer };

struct WindowEndCase {
  const char* name;
  WindowEnd end;
  int exit_status;
  std::string (*message)(const std::string& display);
};

void PrintTo(const WindowEndCase& c, std::ostream* out) { *out << c.name; }

std::string no_message(const std::string&) { return ""; }
std::string window_destroyed(const std::string&) { return "[Sandbox]:The window was destroyed\n"; }
std::string connection_lost(const std::string& display) {
  return "[Sandbox]:Lost the connection to display \"" + display + "\"\n";
}

class SandboxWindowEndTest : public SandboxTest,
                             public ::testing::WithParamInterface<WindowEndCase> {};

TEST_P(SandboxWindowEndTest, EndsTheRunWithTheDeviceStoppedAndTheLibraryShutDown) {
  const WindowEndCase& c = GetParam();
  Process viewer(options(
      scenario(device("0x0B8C0001", "0x2B", " motion = { count = 0; interval_us = 1000; };"))));
  ASSERT_TRUE(viewer.wait_for_line(trace_path(), "start", 30s));
  {
    XClient window_manager(xvfb_.display());
    const std::optional<WindowInfo> window = window_manager.find_window("tolvo-sandbox", 30s);
    ASSERT_TRUE(window) << "no window";
    switch (c.end) {
      case WindowEnd::kCloseRequest:
        ASSERT_TRUE(window_manager.request_close(window->id)) << "no WM_DELETE_WINDOW protocol";
        break;
      case WindowEnd::kDestroyWindow:
        window_manager.destroy_window(window->id);
        break;
      case WindowEnd::kKillClient:
        window_manager.kill_client(window->id);
        break;
      case WindowEnd::kKillServer:
        break;  // once this client has gone, so that it outlives the server
    }
  }
  if (c.end == WindowEnd::kKillServer) kill(xvfb_.pid(), SIGKILL);
  const ProcessResult result = viewer.wait(30s);
  EXPECT_TRUE(result.exited && result.exit_status == c.exit_status) << describe(result);
  EXPECT_EQ(result.err, c.message(xvfb_.display()));
  EXPECT_EQ(result.out, "[Sandbox]:Constructor\n[Sandbox]:Destructor\n");
  EXPECT_EQ(trace_violations(trace_path()), std::vector<std::string>{});
  expect_device_stopped_in_order(strip_clocks(trace_without_idle(trace_path())));
}

INSTANTIATE_TEST_SUITE_P(
    ByWindowManager, SandboxWindowEndTest,
    ::testing::Values(WindowEndCase{"CloseRequest", WindowEnd::kCloseRequest, 0, no_message},
                      WindowEndCase{"WindowDestroyed", WindowEnd::kDestroyWindow, 1,
                                    window_destroyed},
                      WindowEndCase{"ClientKilled", WindowEnd::kKillClient, 1, connection_lost},
                      WindowEndCase{"ServerKilled", WindowEnd::kKillServer, 1, connection_lost}),
    [](const ::testing::TestParamInfo<WindowEndCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A window that was covered is painted again from the drawing state once it
// is uncovered, with no event from the device; before the first pointer
// event that is the white background alone.
struct ExposeCase {
  const char* name;
  std::string scenario;
  Canvas (*expected)();
  const char* out;
};

void PrintTo(const ExposeCase& c, std::ostream* out) { *out << c.name; }

class SandboxExposeTest : public SandboxTest, public ::testing::WithParamInterface<ExposeCase> {};

TEST_P(SandboxExposeTest, UncoveredWindowShowsTheFrameAgainWhileTheDeviceIsIdle) {
  const ExposeCase& c = GetParam();
  const Image expected = c.expected().image();
  Process viewer(options(c.scenario));
  ASSERT_TRUE(viewer.wait_for_line(trace_path(), "idle", 30s));
  XClient client(xvfb_.display());
  const std::optional<WindowInfo> window = client.find_window("tolvo-sandbox", 30s);
  ASSERT_TRUE(window) << "no window";
  EXPECT_EQ(differences(client.wait_for_image(*window, expected, 10s), expected), "")
      << "before the cover";
  // Over the crosshair's crossing and the cameras' marks alike.
  const Window cover = client.map_cover(30, 100, 500, 600);
  EXPECT_EQ(client.capture(*window).at(300, 300), 0x000000u) << "not covered";
  client.unmap(cover);
  // The repaint comes within a fraction of a second; the bound only keeps a
  // missing one from hanging the test.
  const Image uncovered = client.wait_for_image(*window, expected, 10s);
  const std::string diff = differences(uncovered, expected);
  if (!diff.empty()) {
    save_png(viewer_.dir().file("uncovered.png"), uncovered);
    save_png(viewer_.dir().file("expected.png"), expected);
  }
  EXPECT_EQ(diff, "");
  viewer.send_signal(SIGTERM);
  const ProcessResult result = viewer.wait(30s);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << describe(result);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, c.out);
}

Canvas white() { return Canvas(); }

INSTANTIATE_TEST_SUITE_P(
    Frames, SandboxExposeTest,
    ::testing::Values(ExposeCase{"VektaFrame", vekta_at_right_angles(), frame_at_right_angles,
                                 kRightAnglesOutput},
                      ExposeCase{"BeforeAnyPointerEvent", scenario(other(plain(0, EVENT_KEY))),
                                 white,
                                 "[Sandbox]:Constructor\nevent: key\n[Sandbox]:Destructor\n"}),
    [](const ::testing::TestParamInfo<ExposeCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A window manager may make the window larger than its hints ask (or
// maximise it): the picture stays 600x600 at the top left and nothing is
// drawn outside it, where the boxes would reach row 1179 and the rays at 90
// degrees row 800. The exposure of the larger window repaints it.
TEST_F(SandboxTest, LargerWindowShowsThePictureAndNothingOutsideIt) {
  Process viewer(options(vekta_at_right_angles()));
  ASSERT_TRUE(viewer.wait_for_line(trace_path(), "idle", 30s));
  XClient window_manager(xvfb_.display());
  std::optional<WindowInfo> window = window_manager.find_window("tolvo-sandbox", 30s);
  ASSERT_TRUE(window) << "no window";
  const Image frame = frame_at_right_angles().image();
  EXPECT_EQ(differences(window_manager.wait_for_image(*window, frame, 10s), frame), "");
  // The whole screen, as a maximise makes it: the window must lie on the
  // screen to be read back.
  constexpr int kWidth = 1024, kHeight = 768;
  window_manager.resize(window->id, kWidth, kHeight);
  window = window_manager.find_window("tolvo-sandbox", 30s);
  ASSERT_TRUE(window && window->width == kWidth && window->height == kHeight) << "not resized";
  Image expected{kWidth, kHeight, std::vector<uint32_t>(size_t{kWidth} * kHeight, kWhite)};
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      expected.pixels[static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)] = frame.at(x, y);
  const Image shown = window_manager.wait_for_image(*window, expected, 10s);
  const std::string diff = differences(shown, expected);
  if (!diff.empty()) save_png(viewer_.dir().file("larger.png"), shown);
  EXPECT_EQ(diff, "");
  viewer.send_signal(SIGTERM);
  const ProcessResult result = viewer.wait(30s);
  EXPECT_EQ(describe(result), "exited 0");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kRightAnglesOutput);
}

// What each thread of `pid` that sleeps in poll with no timeout waits on, as
// /proc names the descriptors ("socket", "anon_inode:[eventfd]"). A thread
// that runs, or waits in anything else, is left out.
std::vector<std::vector<std::string>> threads_polling_without_timeout(pid_t pid) {
  const std::string process = "/proc/" + std::to_string(pid);
  std::vector<std::vector<std::string>> found;
  DIR* tasks = opendir((process + "/task").c_str());
  if (tasks == nullptr) return found;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    // The system call's number and its arguments while the thread is in one.
    unsigned long long number = 0, fds = 0, count = 0, timeout = 0;
    const std::string call = read_file(process + "/task/" + task->d_name + "/syscall");
    if (std::sscanf(call.c_str(), "%llu %llx %llx %llx", &number, &fds, &count, &timeout) != 4)
      continue;
    bool without_timeout = number == SYS_ppoll && timeout == 0;  // no timespec
#ifdef SYS_poll
    without_timeout = without_timeout ||
                      (number == SYS_poll && static_cast<int>(static_cast<uint32_t>(timeout)) < 0);
#endif
    if (!without_timeout || count == 0 || count > 16) continue;
    std::vector<pollfd> watched(count);
    const int memory = open((process + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t size = static_cast<ssize_t>(count * sizeof(pollfd));
    const bool read_all = memory >= 0 && pread(memory, watched.data(), static_cast<size_t>(size),
                                               static_cast<off_t>(fds)) == size;
    if (memory >= 0) close(memory);
    if (!read_all) continue;
    std::vector<std::string> names;
    for (const pollfd& each : watched) {
      char target[256] = {};
      const std::string link = process + "/fd/" + std::to_string(each.fd);
      if (readlink(link.c_str(), target, sizeof target - 1) < 0) std::strcpy(target, "?");
      std::string name = target;
      names.push_back(name.rfind("socket:", 0) == 0 ? "socket" : name);
    }
    std::sort(names.begin(), names.end());
    found.push_back(names);
  }
  closedir(tasks);
  return found;
}

// An exposure is answered at once, not at the next of a fixed round of
// looks: with nothing to draw, the drawing thread sleeps in poll on the X
// connection and the handler's wake-up alone, with no timeout, and it is the
// only thread of the viewer that polls. (How soon the repaint then comes is
// the benchmark's to measure.)
TEST_F(SandboxTest, IdleDrawingThreadSleepsOnTheConnectionAndTheWakeUpAlone) {
  Process viewer(options(vekta_at_right_angles()));
  ASSERT_TRUE(viewer.wait_for_line(trace_path(), "idle", 30s));
  XClient client(xvfb_.display());
  const std::optional<WindowInfo> window = client.find_window("tolvo-sandbox", 30s);
  ASSERT_TRUE(window) << "no window";
  const Image frame = frame_at_right_angles().image();
  EXPECT_EQ(differences(client.wait_for_image(*window, frame, 10s), frame), "");
  std::vector<std::vector<std::string>> polling;
  eventually(
      [&] {
        polling = threads_polling_without_timeout(viewer.pid());
        return !polling.empty();
      },
      10s);
  EXPECT_EQ(polling, (std::vector<std::vector<std::string>>{{"anon_inode:[eventfd]", "socket"}}));
  viewer.send_signal(SIGTERM);
  EXPECT_EQ(describe(viewer.wait(30s)), "exited 0");
}

// A stop that comes while the core is still starting up takes effect once
// the set-up is complete: the device is started, then stopped in order.
TEST_F(SandboxTest, StopDuringSetUpStillTearsDownInOrder) {
  viewer_.clock_trace();
  Process viewer(options("init_delay_ms = 500;\n" + scenario(other(pointer(0, "0.5", "0.5")))));
  const ProcessResult result = viewer.wait(30s, {SignalPlan{SIGTERM, 100ms, "init", trace_path()}});
  EXPECT_TRUE(result.exited && result.exit_status == 0) << describe(result);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "[Sandbox]:Constructor\n[Sandbox]:Destructor\n");
  expect_device_stopped_in_order(strip_clocks(trace_without_idle(trace_path())));
  // The flag is tested before the first sleep: the stop follows the start at
  // once, where a sleep first would put a whole second between them.
  const std::vector<std::string> raw = read_lines(trace_path());
  const std::vector<std::string> starts = lines_with_prefix(raw, "start ");
  const std::vector<std::string> stops = lines_with_prefix(raw, "stop ");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(stops.size(), 1u);
  ASSERT_GE(clock_stamp_us(starts[0]), 0) << starts[0];
  EXPECT_LT(clock_stamp_us(stops[0]) - clock_stamp_us(starts[0]), 1000000)
      << starts[0] << " / " << stops[0];
}

// Each pixel as the drawing colour that it shows: the nearest one, when no
// channel lies further from it than a visual's coarsest steps put it (an
// 8-bit StaticColor visual has four levels of blue). Others stay as they are,
// so that a wrong colour still differs from the expected one.
Image as_drawing_colours(const Image& image) {
  constexpr int kShownWithin = 0x30;
  const auto channel = [](uint32_t rgb, int shift) {
    return static_cast<int>((rgb >> shift) & 0xFF);
  };
  Image mapped = image;
  for (uint32_t& pixel : mapped.pixels) {
    for (uint32_t colour : {kWhite, kGrey, kRed, kGreen, kMagenta}) {
      bool within = true;
      for (int shift : {0, 8, 16})
        within = within && std::abs(channel(pixel, shift) - channel(colour, shift)) <= kShownWithin;
      if (within) {
        pixel = colour;
        break;
      }
    }
  }
  return mapped;
}

// The viewer on a server of its own, at the screens and options given.
class ViewerOnServer {
 public:
  ViewerOnServer(const std::vector<std::string>& screens,
                 const std::vector<std::string>& xvfb_options)
      : xvfb_(viewer_.dir().file("xvfb.log"), screens, xvfb_options) {}

  // Runs the Vekta frame whose marks are all axis-parallel on `screen` (""
  // or ".1"), and checks the run and its picture as the visual shows it.
  // `shown_as`, when given, is the colour that the visual shows for each
  // drawing colour; otherwise each pixel is taken for the drawing colour
  // nearest to it.
  void expect_right_angles_frame(const std::string& screen, const std::string& err,
                                 const std::function<void(XClient&)>& before = {},
                                 const std::map<uint32_t, uint32_t>& shown_as = {}) {
    const std::string display = xvfb_.display() + screen;
    XClient client(display);
    if (before) before(client);
    viewer_.scenario(vekta_at_right_angles());
    ProcessOptions options = viewer_.options({});
    options.env["DISPLAY"] = display;
    Process viewer(options);
    ASSERT_TRUE(viewer.wait_for_line(viewer_.trace_path(), "idle", 30s));
    const std::optional<WindowInfo> window = client.find_window("tolvo-sandbox", 30s);
    ASSERT_TRUE(window) << "no window";
    const Image shown = client.capture(*window);
    save_png(viewer_.dir().file("window.png"), shown);
    Image expected = frame_at_right_angles().image();
    if (shown_as.empty()) {
      EXPECT_EQ(differences(as_drawing_colours(shown), expected), "");
    } else {
      for (uint32_t& pixel : expected.pixels) pixel = shown_as.at(pixel);
      EXPECT_EQ(differences(shown, expected), "");
    }
    viewer.send_signal(SIGTERM);
    const ProcessResult result = viewer.wait(30s);
    EXPECT_TRUE(result.exited && result.exit_status == 0) << describe(result);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.out, kRightAnglesOutput);
    EXPECT_EQ(trace_violations(viewer_.trace_path()), std::vector<std::string>{});
  }

  const std::string& display() const { return xvfb_.display(); }

 private:
  ProgramCase viewer_{TOLVO_SANDBOX};
  Xvfb xvfb_;
};

struct VisualCase {
  const char* name;
  std::vector<std::string> screens;
  std::vector<std::string> options;
  const char* screen;  // of the display's name
};

void PrintTo(const VisualCase& c, std::ostream* out) { *out << c.name; }

class SandboxVisualTest : public ::testing::TestWithParam<VisualCase> {};

TEST_P(SandboxVisualTest, DrawsInItsColoursOnTheDefaultScreen) {
  const VisualCase& c = GetParam();
  ViewerOnServer server(c.screens, c.options);
  server.expect_right_angles_frame(c.screen, "");
}

INSTANTIATE_TEST_SUITE_P(
    Visuals, SandboxVisualTest,
    ::testing::Values(VisualCase{"TrueColor16", {"1024x768x16"}, {}, ""},
                      VisualCase{"TrueColor24", {"1024x768x24"}, {}, ""},
                      VisualCase{"TrueColor30", {"1024x768x30"}, {}, ""},
                      VisualCase{"PseudoColor8", {"1024x768x8"}, {}, ""},
                      VisualCase{"StaticColor8", {"1024x768x8"}, {"-cc", "2"}, ""},
                      VisualCase{"SecondScreenAt16", {"1024x768x24", "800x700x16"}, {}, ".1"},
                      VisualCase{"SecondScreenAt8", {"1024x768x24", "800x700x8"}, {}, ".1"}),
    [](const ::testing::TestParamInfo<VisualCase>& param_info) {
      return std::string(param_info.param.name);
    });

// With no colour cell left, each colour that cannot be allocated is drawn in
// the nearest one that the colormap holds, and one line says which. The
// server's own colormap holds white, red, green and magenta in shared cells,
// which stay to be had; grey is not among them. A DirectColor pixel takes its
// red, green and blue from three maps of its own, each of which fills up.
class SandboxFullColormapTest : public ::testing::TestWithParam<VisualCase> {};

TEST_P(SandboxFullColormapTest, DrawsInTheClosestColoursAndSaysSo) {
  const VisualCase& c = GetParam();
  ViewerOnServer server(c.screens, c.options);
  server.expect_right_angles_frame(
      c.screen,
      "[Sandbox]:No free colour cell on display \"" + server.display() +
          "\" for grey; the closest colours are used\n",
      [](XClient& other_client) { EXPECT_GT(other_client.fill_colormap({0x707070}), 1); });
}

INSTANTIATE_TEST_SUITE_P(
    Visuals, SandboxFullColormapTest,
    ::testing::Values(VisualCase{"PseudoColor8", {"1024x768x8"}, {}, ""},
                      VisualCase{"DirectColor16", {"1024x768x16"}, {"-cc", "5"}, ""},
                      VisualCase{"DirectColor24", {"1024x768x24"}, {"-cc", "5"}, ""}),
    [](const ::testing::TestParamInfo<VisualCase>& param_info) {
      return std::string(param_info.param.name);
    });

// On a grey visual a colour shows as its intensity, and the server matches
// colours by it: with the colormap full, each colour is drawn in the cell
// nearest in intensity, so that red, green and magenta stay apart (by
// distance in RGB all three would fall on 0x555555). White is the server's
// own.
TEST(SandboxGreyColormap, FullGrayScaleColormapKeepsRedAndGreenApart) {
  ViewerOnServer server({"1024x768x8"}, {"-cc", "1"});
  server.expect_right_angles_frame(
      "",
      "[Sandbox]:No free colour cell on display \"" + server.display() +
          "\" for grey, red, green, magenta; the closest colours are used\n",
      [](XClient& other_client) {
        EXPECT_GT(other_client.fill_colormap({0x555555, 0x6A6A6A, 0x959595}), 3);
      },
      {{kWhite, 0xFFFFFF},
       {kGrey, 0x6A6A6A},
       {kRed, 0x555555},
       {kGreen, 0x959595},
       {kMagenta, 0x6A6A6A}});
}

// Without a display the viewer says so once, starts nothing, shuts the core
// down and exits with status 1.
TEST(SandboxNoDisplay, ReportsOnceStartsNothingAndFails) {
  ProgramCase viewer(TOLVO_SANDBOX);
  viewer.scenario(scenario(other(pointer(0, "0.5", "0.5"))));
  struct Case {
    std::optional<std::string> display;
    std::string message;
  };
  // Display 65000 has no socket and, as a TCP port, no number at all.
  const Case cases[] = {
      {std::nullopt, "[Sandbox]:Cannot open display \"\"\n"},
      {":65000", "[Sandbox]:Cannot open display \":65000\"\n"},
  };
  for (const Case& c : cases) {
    ProcessOptions options = viewer.options({});
    if (c.display) options.env["DISPLAY"] = *c.display;
    std::remove(viewer.trace_path().c_str());
    const ProcessResult result = run_process(options, {}, 30s);
    EXPECT_TRUE(result.exited && result.exit_status == 1) << describe(result);
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.out, "[Sandbox]:Constructor\n[Sandbox]:Destructor\n");
    EXPECT_EQ(read_lines(viewer.trace_path()), viewer_trace(1));
  }
}

}  // namespace
}  // namespace tolvo::test
