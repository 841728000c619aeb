// One frame of the viewer's window, painted through Xlib from the drawing
// state, in colours allocated on the window's colormap.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>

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

// The pixels of the drawing's colours on one colormap.
struct Palette {
  unsigned long white = 0;
  unsigned long grey = 0;
  unsigned long red = 0;
  unsigned long green = 0;
  unsigned long magenta = 0;
};

// Allocates the drawing's colours on `colormap` of `visual`, each as close as
// the visual can show it. A colour for which the colormap has no cell left is
// given the nearest colour that it holds, and its name is added to
// `substituted` (", " between names).
Palette allocate_palette(Display* display, Visual* visual, Colormap colormap,
                         std::string* substituted);

// Clears the window, paints the grid, the crosshair and the cameras in that
// order, and flushes the connection.
void paint_frame(Display* display, Window window, GC gc, const Palette& palette,
                 const Frame& frame);

}  // namespace drawing
