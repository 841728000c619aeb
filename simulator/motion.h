// The generated pointer stream: positions on a circle and, for the Vekta
// board, what its two cameras report for each position.
#pragma once

#include <array>
#include <cstdint>

#include "driver/tolvo.h"

namespace tolvo::sim {

// Pointer positions per turn of the circle: one turn a second at 100 events/s.
constexpr uint64_t kStepsPerTurn = 100;

// The pointer event of step `step`: a circle of radius 0.3 around (0.5, 0.5).
input_event motion_pointer(uint64_t step);

// The data events of kinds 1, 2 and 3 that the board's cameras report for a
// touch at (x, y), fractions of the surface with y growing downwards.
//
// The model: camera a sits at the top left corner (0, 0), camera b at the top
// right (1, 0). Each sees the touch at an angle measured from the top edge
// towards the inside, atan2(y, x) and atan2(y, 1 - x), in degrees (kind 2).
// Each camera's sensor is 640 pixels wide and spans the 90 degrees from the
// top edge to its own side, so the position on it is angle / 90 * 640
// (kind 1). A finger 0.02 across at distance d covers 2 * atan(0.01 / d)
// degrees, on the same scale (kind 3), at least one pixel.
std::array<input_event, 3> camera_events(float x, float y);

}  // namespace tolvo::sim
