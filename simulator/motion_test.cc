/*
 * Checks the pointer's path and the camera values computed from it. The first test pins the circle
 * by its radius and a few known points, and the second compares one position with values worked
 * out by hand. The last goes the other way and recovers each position of a turn from the two
 * reported angles, so an error in the angles shows up as a wrong position.
 */
#include "simulator/motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "driver/events.h"

namespace tolvo::sim {
namespace {

// Angles travel as a float's bits in an integer field; copying the bytes recovers them, where a
// cast would convert the number.
float float_of(int32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

TEST(MotionTest, PointerTracesTheCircleOncePerTurn) {
  for (uint64_t step = 0; step < kStepsPerTurn; ++step) {
    input_event e = motion_pointer(step);
    EXPECT_EQ(e.type, EVENT_POINTER);
    EXPECT_NEAR(std::hypot(e.pointer.x - 0.5, e.pointer.y - 0.5), 0.3, 1e-6) << step;
  }
  // Step 0 lies at 0.5 + 0.3 = 0.8 in x, and a quarter turn later y is there.
  EXPECT_FLOAT_EQ(motion_pointer(0).pointer.x, 0.8f);
  EXPECT_FLOAT_EQ(motion_pointer(kStepsPerTurn / 4).pointer.y, 0.8f);
  // Compared exactly: a later turn must repeat the same floats, without drift.
  EXPECT_EQ(motion_pointer(kStepsPerTurn + 3).pointer.x, motion_pointer(3).pointer.x);
  EXPECT_NE(motion_pointer(1).pointer.x, motion_pointer(0).pointer.x);
}

TEST(MotionTest, CentreIsSeenAtFortyFiveDegreesByBothCameras) {
  std::array<input_event, 3> data = camera_events(0.5f, 0.5f);
  const uint32_t kinds[] = {DATA_CAMERA_POSITION, DATA_CAMERA_ANGLE, DATA_CAMERA_WIDTH};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(data[k].type, EVENT_DATA);
    EXPECT_EQ(data[k].data.kind, kinds[k]);
  }
  EXPECT_EQ(data[0].data.value_a, 320);
  EXPECT_EQ(data[0].data.value_b, 320);
  EXPECT_FLOAT_EQ(float_of(data[1].data.value_a), 45.0f);
  EXPECT_FLOAT_EQ(float_of(data[1].data.value_b), 45.0f);
  // 2 * atan(0.01 / 0.7071) = 1.62 degrees, 11.5 pixels of 640 for 90 degrees.
  EXPECT_EQ(data[2].data.value_a, 12);
  EXPECT_EQ(data[2].data.value_b, 12);
}

// The rays from the two top corners at the reported angles meet at the
// pointer's position, and each camera's other values follow from its angle
// and distance.
TEST(MotionTest, CameraDataMatchesEveryPositionOfTheStream) {
  for (uint64_t step = 0; step < kStepsPerTurn; ++step) {
    input_event p = motion_pointer(step);
    std::array<input_event, 3> data = camera_events(p.pointer.x, p.pointer.y);
    double tan_a = std::tan(radians(float_of(data[1].data.value_a)));
    double tan_b = std::tan(radians(float_of(data[1].data.value_b)));
    // With the cameras at (0, 0) and (1, 0), y = x * tan_a = (1 - x) * tan_b, which gives this x;
    // equal angles give 0.5.
    double x = tan_b / (tan_a + tan_b);
    EXPECT_NEAR(x, p.pointer.x, 1e-5) << step;
    EXPECT_NEAR(x * tan_a, p.pointer.y, 1e-5) << step;

    EXPECT_EQ(data[0].data.value_a, std::lround(float_of(data[1].data.value_a) / 90.0 * 640.0))
        << step;
    EXPECT_EQ(data[0].data.value_b, std::lround(float_of(data[1].data.value_b) / 90.0 * 640.0))
        << step;

    double distance_a = std::hypot(p.pointer.x, p.pointer.y);
    double distance_b = std::hypot(1.0 - p.pointer.x, p.pointer.y);
    // The nearer camera sees the pointer wider, but rounding to whole pixels can make the two
    // widths equal.
    if (distance_a < distance_b) {
      EXPECT_GE(data[2].data.value_a, data[2].data.value_b) << step;
    } else {
      EXPECT_LE(data[2].data.value_a, data[2].data.value_b) << step;
    }
    EXPECT_GE(data[2].data.value_b, 1) << step;
  }
}

}  // namespace
}  // namespace tolvo::sim
