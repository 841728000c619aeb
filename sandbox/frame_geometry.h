// The viewer's pixel arithmetic, apart from Xlib so that its exact numbers can
// be tested without a display. Each step rounds where the viewer always has
// (float or double products, truncation toward zero): a box lands at 269, not 270.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tolvo::frame_geometry {

constexpr int kWindowSize = 600;
constexpr int kLastPixel = kWindowSize - 1;
// The window's size as the float that the pointer's and the cameras' products
// are formed with.
constexpr float kWindowSizeFloat = 600.0f;
static_assert(kWindowSizeFloat == kWindowSize);

// The grey grid's columns and rows, which divide the window in thirds.
constexpr std::array<int, 2> kGridLines = {200, 400};

// The Vekta board's surface, in the units of its "Table position" lines: a
// pointer fraction of 1 lies this far across and down.
constexpr double kSurfaceWidth = 156.0;
constexpr double kSurfaceHeight = 118.0;

// Camera positions and widths are on a scale of the sensor's pixels across
// the window.
constexpr int kSensorPixels = 640;
// The camera widths until the board reports any.
constexpr int32_t kDefaultCameraWidthA = 1;
constexpr int32_t kDefaultCameraWidthB = 2;
// A camera's tick runs from this row to the bottom edge; its box's top edge
// lies on the row below. The box is 599 high, so its lower edge lies outside
// the window and only its top edge and the upper part of its sides show.
constexpr int kTickTop = 560;
constexpr int kBoxTop = 580;
constexpr int kBoxHeight = 599;
// The rays' length: from a top corner they reach past the window's far edges.
constexpr float kRayLength = 800.0f;

// What one frame shows: the pointer's crosshair and, for the Vekta board, its
// cameras' marks and rays.
struct Frame {
  int32_t pointer_x = 0;
  int32_t pointer_y = 0;
  bool cameras = false;
  int32_t camera_position_a = 0;
  int32_t camera_position_b = 0;
  int32_t camera_width_a = kDefaultCameraWidthA;
  int32_t camera_width_b = kDefaultCameraWidthB;
  float camera_angle_a = 0.0f;
  float camera_angle_b = 0.0f;
};

// Coordinates handed to Xlib are kept within this distance of the origin: well
// inside the protocol's 16-bit range, so that neither a coordinate nor a
// server's own sum such as x + width can wrap.
constexpr int kFar = 16384;

struct Line {
  int x1, y1, x2, y2;
};

// XDrawRectangle's arguments: the top left corner and the size. The box's x
// can lie beyond int32 range (a position near its limit less half a negative
// width), so x and width are 64-bit.
struct Box {
  int64_t x;
  int y;
  int64_t width;
  int height;
};

// One camera's marks along the bottom edge: a tick at its position and a box
// around it as wide as the camera reports.
struct CameraMarks {
  int32_t tick;
  Box box;
};

// Truncates toward zero as a cast does, but saturates at int32's limits where a
// cast would be undefined. NaN has no place at all; it goes to the far
// negative end so that what it positions falls outside the window.
int32_t truncate_to_int32(double value);

// A pointer coordinate, a fraction of the window's side, as a pixel: the
// product is formed in float.
int32_t pointer_pixel(float fraction);

// Position and width are on the scale of kSensorPixels across the window.
CameraMarks camera_marks(int32_t position, int32_t width);

// The rays of camera a (from the top left corner) and camera b (from the top
// right corner) at an angle in degrees, measured from the top edge inwards.
// None for an angle that gives no direction (NaN, infinities).
std::optional<Line> ray_a(float angle_degrees);
std::optional<Line> ray_b(float angle_degrees);

// What Xlib is given. Each coordinate is clamped to +-kFar: exact for every
// point within that range, and for a line parallel to an axis (the only kind
// that can reach that far) a far-off line stays far off.
Line line_for_x(const Line& line);
// A box is clamped by its left and right edges, so that a far-off box stays
// outside and a wide one still spans the window. None for a negative size,
// which X would take for a giant one.
std::optional<Box> box_for_x(const Box& box);

}  // namespace tolvo::frame_geometry
