#include "sandbox/frame_geometry.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace tolvo::frame_geometry {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(PointerPixel, ProductInFloatTruncatedTowardZero) {
  struct Case {
    float fraction;
    int32_t pixel;
  };
  const Case cases[] = {
      {0.5f, 300},
      {0.25f, 150},
      {0.1f, 60},
      {0.9f, 540},
      {1.0f, 600},
      {0.0f, 0},
      // The float product rounds up to 3.0; a double product would give 2.
      {0.005f, 3},
      {0.03f, 18},
      // Truncation goes toward zero, not down.
      {-0.001f, 0},
      {-0.5f, -300},
  };
  for (const Case& c : cases) EXPECT_EQ(pointer_pixel(c.fraction), c.pixel) << c.fraction;
}

TEST(PointerPixel, OutOfRangeSaturatesInsteadOfWrapping) {
  EXPECT_EQ(pointer_pixel(1e10f), kMax);
  EXPECT_EQ(pointer_pixel(-1e10f), kMin);
  EXPECT_EQ(pointer_pixel(kInf), kMax);
  EXPECT_EQ(pointer_pixel(-kInf), kMin);
  EXPECT_EQ(pointer_pixel(kNaN), kMin);
  // The largest fraction whose pixel still fits.
  EXPECT_EQ(pointer_pixel(3579139.0f), 2147483392);
}

TEST(TruncateToInt32, LimitsAreExact) {
  EXPECT_EQ(truncate_to_int32(2147483646.9), 2147483646);
  EXPECT_EQ(truncate_to_int32(2147483647.5), kMax);
  EXPECT_EQ(truncate_to_int32(-2147483648.5), kMin);
  EXPECT_EQ(truncate_to_int32(-2147483647.5), -2147483647);
}

TEST(CameraMarks, TickAndBox) {
  struct Case {
    int32_t position, width;
    int32_t tick;
    int64_t box_x, box_width;
  };
  const Case cases[] = {
      // The values after construction: a at width 1, b at width 2.
      {0, 1, 0, 0, 0},
      {0, 2, 0, 0, 1},
      // 64 / 640 rounds to a float just above 0.1, which moves the box to 269.
      {320, 64, 300, 269, 60},
      {100, 10, 93, 89, 9},
      // 112 / 640 rounds to a float just below 0.175: the float products round
      // back up to 105, where products in double would truncate to 104.
      {112, 112, 105, 52, 105},
      {640, 0, 600, 600, 0},
      // Left of the origin the box's x truncates toward zero.
      {1, 130, 0, -59, 121},
  };
  for (const Case& c : cases) {
    const CameraMarks marks = camera_marks(c.position, c.width);
    EXPECT_EQ(marks.tick, c.tick) << c.position << "/" << c.width;
    EXPECT_EQ(marks.box.x, c.box_x) << c.position << "/" << c.width;
    EXPECT_EQ(marks.box.width, c.box_width) << c.position << "/" << c.width;
    // The numbers themselves, not their names: the names are what is checked.
    EXPECT_EQ(marks.box.y, 580);
    EXPECT_EQ(marks.box.height, 599);
  }
}

TEST(CameraMarks, ExtremeValuesStayExact) {
  // x lies beyond int32 range here; it must not wrap back toward the window.
  const CameraMarks right = camera_marks(kMax, kMin);
  EXPECT_GT(right.box.x, int64_t{kMax});
  EXPECT_LT(right.box.width, 0);
  const CameraMarks left = camera_marks(kMin, kMax);
  EXPECT_LT(left.box.x + left.box.width, -kFar);
}

TEST(Rays, EndPoints) {
  struct Case {
    float angle;
    int a_x, a_y;
    int b_x, b_y;
  };
  const Case cases[] = {
      {0.0f, 800, 0, -201, 0},
      {45.0f, 565, 565, 33, 565},
      {90.0f, 0, 800, 599, 800},
      {180.0f, -800, 0, 1399, 0},
      // Where a product or the subtraction in float rounds up to a whole
      // pixel, the same step in double would truncate to the one below.
      {1.14599192f, 799, 16, -200, 16},
      {2.86508632f, 799, 39, -200, 39},
      {71.4126511f, 255, 758, 344, 758},
  };
  for (const Case& c : cases) {
    const std::optional<Line> a = ray_a(c.angle);
    const std::optional<Line> b = ray_b(c.angle);
    ASSERT_TRUE(a && b) << c.angle;
    EXPECT_EQ((std::array{a->x1, a->y1, a->x2, a->y2}), (std::array{0, 0, c.a_x, c.a_y}))
        << c.angle;
    EXPECT_EQ((std::array{b->x1, b->y1, b->x2, b->y2}), (std::array{599, 0, c.b_x, c.b_y}))
        << c.angle;
  }
  // The spread pair: camera a at 30 degrees, camera b at 60.
  EXPECT_EQ(ray_a(30.0f)->x2, 692);
  EXPECT_EQ(ray_a(30.0f)->y2, 400);
  EXPECT_EQ(ray_b(60.0f)->x2, 199);
  EXPECT_EQ(ray_b(60.0f)->y2, 692);
}

TEST(Rays, AnglesWithoutDirectionDrawNothing) {
  for (float angle : {kNaN, kInf, -kInf}) {
    EXPECT_FALSE(ray_a(angle)) << angle;
    EXPECT_FALSE(ray_b(angle)) << angle;
  }
  // A huge but finite angle still has a direction, and a ray of length 800.
  const std::optional<Line> huge = ray_a(3e38f);
  ASSERT_TRUE(huge);
  EXPECT_LE(std::abs(huge->x2), 800);
  EXPECT_LE(std::abs(huge->y2), 800);
}

TEST(LineForX, InRangeExactFarOffClamped) {
  const Line in_range = line_for_x({-201, 0, 1399, 800});
  EXPECT_EQ((std::array{in_range.x1, in_range.y1, in_range.x2, in_range.y2}),
            (std::array{-201, 0, 1399, 800}));
  // 65536 + 300 would wrap to column 300 in the protocol's 16 bits.
  const Line far = line_for_x({65836, 0, 65836, 599});
  EXPECT_EQ((std::array{far.x1, far.y1, far.x2, far.y2}), (std::array{kFar, 0, kFar, 599}));
  const Line far_left = line_for_x({0, kMin, 599, kMin});
  EXPECT_EQ(far_left.y1, -kFar);
  EXPECT_EQ(far_left.y2, -kFar);
}

TEST(BoxForX, ClampedByEdges) {
  struct Case {
    Box box;
    int64_t x, width;
  };
  const Case cases[] = {
      {{269, 580, 60, 599}, 269, 60},
      {{-59, 580, 121, 599}, -59, 121},
      // Far right: both edges stay beyond the window instead of wrapping in.
      {{65836, 580, 10, 599}, kFar, 0},
      // Far left but wide enough to reach in: its right edge stays where it is.
      {{-3000000000LL, 580, 3000000300LL, 599}, -kFar, kFar + 300},
      // Wider than the protocol can carry: it still spans the whole window.
      {{-2000000000LL, 580, 4000000000LL, 599}, -kFar, int64_t{2} * kFar},
  };
  for (const Case& c : cases) {
    const std::optional<Box> box = box_for_x(c.box);
    ASSERT_TRUE(box) << c.box.x;
    EXPECT_EQ(box->x, c.x) << c.box.x;
    EXPECT_EQ(box->width, c.width) << c.box.x;
    EXPECT_EQ(box->y, 580);
    EXPECT_EQ(box->height, 599);
  }
}

TEST(BoxForX, NegativeWidthDrawsNothing) {
  EXPECT_FALSE(box_for_x({100, 580, -1, 599}));
  EXPECT_FALSE(box_for_x(camera_marks(0, -64).box));
  EXPECT_TRUE(box_for_x({100, 580, 0, 599}));
}

}  // namespace
}  // namespace tolvo::frame_geometry
