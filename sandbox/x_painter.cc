/*
 * Turns a frame's drawing state into Xlib requests, after first finding a pixel value for each of
 * the drawing's colours. Colour set-up asks the server for a cell per colour and, when refused,
 * reads the colormap back and searches it for the closest match, one way for DirectColor and
 * another for other visuals. The resulting palette is then passed to each paint call, which
 * selects a foreground in the graphics context and sends lines and boxes through small helpers.
 * Nothing is kept here between calls: the clip set on the graphics context lives in that context,
 * so it must be set before the first frame is painted.
 */
#include "sandbox/x_painter.h"

#include <optional>
#include <vector>

namespace tolvo::x_painter {

namespace {

struct Rgb {
  const char* name;
  unsigned red, green, blue;  // 0 to 255
};

constexpr Rgb kWhite = {"white", 0xFF, 0xFF, 0xFF};
constexpr Rgb kGrey = {"grey", 0x66, 0x66, 0x66};
constexpr Rgb kRed = {"red", 0xFF, 0x00, 0x00};
constexpr Rgb kGreen = {"green", 0x00, 0xFF, 0x00};
constexpr Rgb kMagenta = {"magenta", 0xFF, 0x00, 0xFF};

// Takes long long because a 16-bit channel difference can reach 65535, whose square, 4294836225,
// does not fit a 32-bit int.
long long square(long long value) { return value * value; }

// The weights by which an X server turns red, green and blue into a grey
// level, in hundredths.
long long intensity(const XColor& colour) {
  // The weights add up to 100, so white gives 6553500 and pure red 1966050, 30% of it.
  return 30LL * colour.red + 59LL * colour.green + 11LL * colour.blue;
}

// The cell of the colormap whose colour lies nearest to `wanted`. Only
// visuals whose cells can all be looked at get here: XAllocColor fails on
// no others.
unsigned long nearest_cell(Display* display, Visual* visual, Colormap colormap,
                           const XColor& wanted) {
  std::vector<XColor> cells(static_cast<size_t>(visual->map_entries));
  // XQueryColors looks up the colour of each pixel named in the array, so the indices must be
  // filled in before the call.
  for (size_t i = 0; i < cells.size(); ++i) cells[i].pixel = i;
  XQueryColors(display, colormap, cells.data(), static_cast<int>(cells.size()));
  const bool grey_visual = visual->c_class == GrayScale || visual->c_class == StaticGray;
  return cells[nearest_colour(cells, wanted, grey_visual)].pixel;
}

// A DirectColor pixel's red, green and blue each index a map of their own,
// so each is chosen apart (nearest_cell's pixel i would take red and green
// from entry 0 of theirs). Entry i of all three maps is i in every field.
unsigned long nearest_direct_pixel(Display* display, Visual* visual, Colormap colormap,
                                   const XColor& wanted) {
  const unsigned long masks[] = {visual->red_mask, visual->green_mask, visual->blue_mask};
  std::vector<XColor> entries(static_cast<size_t>(visual->map_entries));
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].pixel = 0;
    // Shifts i to the lowest bit of each mask: with a mask of 0xFF00, entry 3 becomes 0x0300. The
    // final mask drops bits that would spill into a neighbouring channel.
    for (unsigned long mask : masks) entries[i].pixel |= (i << __builtin_ctzl(mask)) & mask;
  }
  XQueryColors(display, colormap, entries.data(), static_cast<int>(entries.size()));
  const unsigned short XColor::*const channels[] = {&XColor::red, &XColor::green, &XColor::blue};
  unsigned long pixel = 0;
  for (int c = 0; c < 3; ++c) {
    const XColor* nearest = &entries[0];
    for (const XColor& entry : entries) {
      if (square(entry.*channels[c] - wanted.*channels[c]) <
          square(nearest->*channels[c] - wanted.*channels[c]))
        nearest = &entry;
    }
    // Keeps just this channel's bits of the winning entry, so the three channels can come from
    // three different entries.
    pixel |= nearest->pixel & masks[c];
  }
  return pixel;
}

unsigned long allocate(Display* display, Visual* visual, Colormap colormap, const Rgb& rgb,
                       std::string* substituted) {
  // 0xFF in 8 bits is 0xFFFF in Xlib's 16.
  XColor colour{};
  colour.red = static_cast<unsigned short>(rgb.red * 257);
  colour.green = static_cast<unsigned short>(rgb.green * 257);
  colour.blue = static_cast<unsigned short>(rgb.blue * 257);
  colour.flags = DoRed | DoGreen | DoBlue;
  // XAllocColor writes its result into its argument, so the fallback search compares against a
  // copy taken beforehand.
  const XColor wanted = colour;
  if (XAllocColor(display, colormap, &colour) != 0) return colour.pixel;
  if (!substituted->empty()) *substituted += ", ";
  *substituted += rgb.name;
  if (visual->c_class == DirectColor)
    return nearest_direct_pixel(display, visual, colormap, wanted);
  return nearest_cell(display, visual, colormap, wanted);
}

void draw_line(Display* display, Window window, GC gc, const frame_geometry::Line& line) {
  const frame_geometry::Line l = frame_geometry::line_for_x(line);
  XDrawLine(display, window, gc, l.x1, l.y1, l.x2, l.y2);
}

void draw_camera(Display* display, Window window, GC gc, int32_t position, int32_t width) {
  const frame_geometry::CameraMarks marks = frame_geometry::camera_marks(position, width);
  draw_line(display, window, gc,
            {marks.tick, frame_geometry::kTickTop, marks.tick, frame_geometry::kLastPixel});
  // Without a box to draw, the camera still gets its tick.
  if (const std::optional<frame_geometry::Box> box = frame_geometry::box_for_x(marks.box)) {
    XDrawRectangle(display, window, gc, static_cast<int>(box->x), box->y,
                   static_cast<unsigned>(box->width), static_cast<unsigned>(box->height));
  }
}

void draw_ray(Display* display, Window window, GC gc,
              const std::optional<frame_geometry::Line>& ray) {
  if (ray) draw_line(display, window, gc, *ray);
}

}  // namespace

size_t nearest_colour(const std::vector<XColor>& cells, const XColor& wanted, bool grey_visual) {
  // On a colormap of black and white alone, grey 0x66 has intensity 2621400: that far from black
  // and 3932100 from white, so black is chosen.
  const auto distance = [&wanted, grey_visual](const XColor& cell) {
    if (grey_visual) return square(intensity(cell) - intensity(wanted));
    return square(cell.red - wanted.red) + square(cell.green - wanted.green) +
           square(cell.blue - wanted.blue);
  };
  size_t nearest = 0;
  for (size_t i = 1; i < cells.size(); ++i) {
    // The strict comparison keeps the earlier cell on a tie.
    if (distance(cells[i]) < distance(cells[nearest])) nearest = i;
  }
  return nearest;
}

void clip_to_picture(Display* display, GC gc) {
  XRectangle picture{0, 0, frame_geometry::kWindowSize, frame_geometry::kWindowSize};
  // The clip stays in the graphics context for later drawing. XClearWindow takes no context, so
  // clearing still covers the whole window.
  XSetClipRectangles(display, gc, 0, 0, &picture, 1, Unsorted);
}

Palette allocate_palette(Display* display, Visual* visual, Colormap colormap,
                         std::string* substituted) {
  Palette palette;
  // Colours are requested one after another, so earlier ones have first claim on the free cells,
  // and substituted names are listed in this order.
  palette.white = allocate(display, visual, colormap, kWhite, substituted);
  palette.grey = allocate(display, visual, colormap, kGrey, substituted);
  palette.red = allocate(display, visual, colormap, kRed, substituted);
  palette.green = allocate(display, visual, colormap, kGreen, substituted);
  palette.magenta = allocate(display, visual, colormap, kMagenta, substituted);
  return palette;
}

void paint_frame(Display* display, Window window, GC gc, const Palette& palette,
                 const frame_geometry::Frame& frame) {
  // Fills with the window's own background; later shapes then paint over earlier ones.
  XClearWindow(display, window);
  XSetForeground(display, gc, palette.grey);
  for (int column : frame_geometry::kGridLines)
    draw_line(display, window, gc, {column, 0, column, frame_geometry::kLastPixel});
  for (int row : frame_geometry::kGridLines)
    draw_line(display, window, gc, {0, row, frame_geometry::kLastPixel, row});
  XSetForeground(display, gc, palette.red);
  draw_line(display, window, gc, {frame.pointer_x, 0, frame.pointer_x, frame_geometry::kLastPixel});
  draw_line(display, window, gc, {0, frame.pointer_y, frame_geometry::kLastPixel, frame.pointer_y});
  if (frame.cameras) {
    XSetForeground(display, gc, palette.green);
    draw_camera(display, window, gc, frame.camera_position_a, frame.camera_width_a);
    XSetForeground(display, gc, palette.magenta);
    draw_camera(display, window, gc, frame.camera_position_b, frame.camera_width_b);
    // The foreground is set again because the second camera's marks left it magenta.
    XSetForeground(display, gc, palette.green);
    draw_ray(display, window, gc, frame_geometry::ray_a(frame.camera_angle_a));
    XSetForeground(display, gc, palette.magenta);
    draw_ray(display, window, gc, frame_geometry::ray_b(frame.camera_angle_b));
  }
  // Sends the buffered requests without waiting for the server to process them; XWindow::repaint
  // makes no further call of its own to send them.
  XFlush(display);
}

}  // namespace tolvo::x_painter
