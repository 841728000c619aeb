#include "sandbox/frame_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvo::frame_geometry {

int32_t truncate_to_int32(double value) {
  if (std::isnan(value)) return std::numeric_limits<int32_t>::min();
  // Every int32 is exact in a double, so these bounds are exact too.
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

int32_t pointer_pixel(float fraction) {
  const float pixel = fraction * kWindowSizeFloat;
  return truncate_to_int32(pixel);
}

CameraMarks camera_marks(int32_t position, int32_t width) {
  // Both are divided in double and rounded to float; that rounding is why 64
  // of 640 gives a box at 269, not 270.
  const float p = static_cast<float>(position / static_cast<double>(kSensorPixels));
  const float w = static_cast<float>(width / static_cast<double>(kSensorPixels));
  const float tick = kWindowSizeFloat * p;
  const double box_x =
      (static_cast<double>(p) - static_cast<double>(w) * 0.5) * static_cast<double>(kWindowSize);
  const float box_width = kWindowSizeFloat * w;
  // From int32 inputs |tick| and |box_width| stay below 2^31 and |box_x| below
  // 2^33, so these casts are exact truncations.
  CameraMarks marks;
  marks.tick = static_cast<int32_t>(tick);
  marks.box =
      Box{static_cast<int64_t>(box_x), kBoxTop, static_cast<int64_t>(box_width), kBoxHeight};
  return marks;
}

namespace {

struct Direction {
  float cos;
  float sin;
};

std::optional<Direction> direction(float angle_degrees) {
  const double radians = static_cast<double>(angle_degrees) * 3.141592653589793 / 180.0;
  double sine = 0.0;
  double cosine = 0.0;
  ::sincos(radians, &sine, &cosine);
  if (std::isnan(sine) || std::isnan(cosine)) return std::nullopt;
  return Direction{static_cast<float>(cosine), static_cast<float>(sine)};
}

}  // namespace

// With |cos|, |sin| <= 1 every end point of a ray of kRayLength lies within
// +-1399, so the casts below are exact truncations.
std::optional<Line> ray_a(float angle_degrees) {
  const std::optional<Direction> d = direction(angle_degrees);
  if (!d) return std::nullopt;
  const float end_x = d->cos * kRayLength;
  const float end_y = d->sin * kRayLength;
  return Line{0, 0, static_cast<int>(end_x), static_cast<int>(end_y)};
}

std::optional<Line> ray_b(float angle_degrees) {
  const std::optional<Direction> d = direction(angle_degrees);
  if (!d) return std::nullopt;
  const float end_x = static_cast<float>(kLastPixel) - d->cos * kRayLength;
  const float end_y = d->sin * kRayLength;
  return Line{kLastPixel, 0, static_cast<int>(end_x), static_cast<int>(end_y)};
}

namespace {

int clamp_coordinate(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, -kFar, kFar));
}

}  // namespace

Line line_for_x(const Line& line) {
  return Line{clamp_coordinate(line.x1), clamp_coordinate(line.y1), clamp_coordinate(line.x2),
              clamp_coordinate(line.y2)};
}

std::optional<Box> box_for_x(const Box& box) {
  if (box.width < 0 || box.height < 0) return std::nullopt;
  const int left = clamp_coordinate(box.x);
  const int right = clamp_coordinate(box.x + box.width);
  const int top = clamp_coordinate(box.y);
  const int bottom = clamp_coordinate(static_cast<int64_t>(box.y) + box.height);
  return Box{left, top, right - left, bottom - top};
}

}  // namespace tolvo::frame_geometry
