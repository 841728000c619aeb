// Google Test first: Xlib's headers define None and Bool as macros.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sandbox/x_painter.h"

namespace tolvo::x_painter {
namespace {

XColor rgb(uint32_t colour) {
  XColor c{};
  c.red = static_cast<unsigned short>(((colour >> 16) & 0xFF) * 257);
  c.green = static_cast<unsigned short>(((colour >> 8) & 0xFF) * 257);
  c.blue = static_cast<unsigned short>((colour & 0xFF) * 257);
  return c;
}

// A full grey colormap: black, white and the greys that another client took.
// By distance in RGB every saturated colour lands on the grey nearest to a
// third of white, 0x55; by intensity red, green and magenta stay apart.
TEST(NearestColour, GreyVisualsMatchByIntensityOthersByRgbDistance) {
  const std::vector<uint32_t> greys = {0x000000, 0xFFFFFF, 0x555555, 0x6A6A6A, 0x959595};
  std::vector<XColor> cells;
  cells.reserve(greys.size());
  for (uint32_t grey : greys) cells.push_back(rgb(grey));
  struct Case {
    uint32_t wanted;
    bool grey_visual;
    uint32_t nearest;
  };
  const Case cases[] = {
      // Intensities 0x4C, 0x96, 0x68, 0x66 and white's.
      {0xFF0000, true, 0x555555},  {0x00FF00, true, 0x959595},  {0xFF00FF, true, 0x6A6A6A},
      {0x666666, true, 0x6A6A6A},  {0xFFFFFF, true, 0xFFFFFF},  {0x0000FF, true, 0x000000},
      {0xFF0000, false, 0x555555}, {0x00FF00, false, 0x555555}, {0x666666, false, 0x6A6A6A},
      {0x0000FF, false, 0x555555},
  };
  for (const Case& c : cases) {
    const size_t nearest = nearest_colour(cells, rgb(c.wanted), c.grey_visual);
    ASSERT_LT(nearest, greys.size());
    EXPECT_EQ(greys[nearest], c.nearest)
        << std::hex << c.wanted << (c.grey_visual ? " on grey" : " in colour");
  }
}

// A tie goes to the first cell, as the colormap's lowest pixel.
TEST(NearestColour, TiesGoToTheFirstCell) {
  const std::vector<XColor> cells = {rgb(0x101010), rgb(0x303030), rgb(0x303030)};
  EXPECT_EQ(nearest_colour(cells, rgb(0x202020), false), 0u);
  EXPECT_EQ(nearest_colour(cells, rgb(0x303030), true), 1u);
}

}  // namespace
}  // namespace tolvo::x_painter
