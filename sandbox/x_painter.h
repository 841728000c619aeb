// The viewer's window painted through Xlib, one frame at a time, in colours
// allocated on the window's colormap.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <string>
#include <vector>

#include "sandbox/frame_geometry.h"

namespace tolvo::x_painter {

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

// The index of the entry of `cells` whose colour lies nearest to `wanted`
// (`cells` holds at least one). On a grey visual a colour shows as its
// intensity, which is what the server matches there, so cells are compared
// by that; elsewhere by the distance in red, green and blue.
size_t nearest_colour(const std::vector<XColor>& cells, const XColor& wanted, bool grey_visual);

// Keeps everything drawn with `gc` within the picture's 600x600 pixels at
// the window's top left, whatever size a window manager gives the window.
void clip_to_picture(Display* display, GC gc);

// Clears the window, paints the grid, the crosshair and the cameras in that
// order, and flushes the connection.
void paint_frame(Display* display, Window window, GC gc, const Palette& palette,
                 const frame_geometry::Frame& frame);

}  // namespace tolvo::x_painter
