// One frame of the viewer's window, painted through Xlib from the drawing
// state. The viewer paints each frame with it, and so does the benchmark's
// bare loop that the viewer is measured against.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "sandbox/drawing.h"

namespace drawing {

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

// Clears the window, paints the grid, the crosshair and the cameras in that
// order, and flushes the connection.
void paint_frame(Display* display, Window window, GC gc, const Frame& frame);

}  // namespace drawing
