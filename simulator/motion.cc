/*
 * Computes simulated touches, keeping no state: a pointer position from a step number, and the
 * readings of two corner cameras from a position. Both camera angles are computed once and feed
 * the pixel and angle events alike.
 */
#include "simulator/motion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "driver/events.h"

namespace tolvo::sim {
namespace {

constexpr double kSensorPixels = 640.0;
constexpr double kFieldOfViewDegrees = 90.0;
constexpr double kFingerRadius = 0.01;
constexpr double kRadiansToDegrees = 180.0 / std::numbers::pi;

input_event data_event(uint32_t kind, int32_t a, int32_t b) {
  input_event event{};
  event.type = EVENT_DATA;
  event.data = {kind, a, b};
  return event;
}

// The event's fields are integers, so an angle travels as its unrounded bit pattern: 1.0f becomes
// 0x3F800000.
int32_t float_bits(float value) {
  int32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

int32_t sensor_pixels(double degrees) {
  return static_cast<int32_t>(std::lround(degrees / kFieldOfViewDegrees * kSensorPixels));
}

int32_t finger_width(double dx, double dy) {
  // The lower bound avoids dividing by zero at a camera's own corner and caps the width at 2 *
  // atan(1) = 90 degrees, or 640 pixels.
  double distance = std::max(std::hypot(dx, dy), kFingerRadius);
  double degrees = 2.0 * std::atan(kFingerRadius / distance) * kRadiansToDegrees;
  return std::max(sensor_pixels(degrees), 1);
}

}  // namespace

input_event motion_pointer(uint64_t step) {
  // Reducing the step first keeps the angle below one full turn; step 25 gives a quarter turn,
  // about (0.5, 0.8).
  double turn = static_cast<double>(step % kStepsPerTurn) / static_cast<double>(kStepsPerTurn);
  double angle = 2.0 * std::numbers::pi * turn;
  input_event event{};
  event.type = EVENT_POINTER;
  event.pointer.x = static_cast<float>(0.5 + 0.3 * std::cos(angle));
  event.pointer.y = static_cast<float>(0.5 + 0.3 * std::sin(angle));
  return event;
}

std::array<input_event, 3> camera_events(float x, float y) {
  double angle_a = std::atan2(y, x) * kRadiansToDegrees;
  double angle_b = std::atan2(y, 1.0 - x) * kRadiansToDegrees;
  return {
      data_event(DATA_CAMERA_POSITION, sensor_pixels(angle_a), sensor_pixels(angle_b)),
      data_event(DATA_CAMERA_ANGLE, float_bits(static_cast<float>(angle_a)),
                 float_bits(static_cast<float>(angle_b))),
      data_event(DATA_CAMERA_WIDTH, finger_width(x, y), finger_width(1.0 - x, y)),
  };
}

}  // namespace tolvo::sim
