/*
 * Paints one frame back to front: background, grid, crosshair, then camera marks and rays if the
 * frame has them. The helpers take no colour and draw in the foreground that paint_frame last set
 * on the shared GC.
 */
#include "sandbox/painter.h"

#include <optional>

namespace drawing {

namespace {

constexpr unsigned long kGrey = 0x666666;
constexpr unsigned long kRed = 0xFF0000;
constexpr unsigned long kGreen = 0x00FF00;
constexpr unsigned long kMagenta = 0xFF00FF;

void draw_line(Display* display, Window window, GC gc, const Line& line) {
  // X carries coordinates in 16 bits, so an unclamped x of 65836 would wrap to column 300.
  const Line l = line_for_x(line);
  XDrawLine(display, window, gc, l.x1, l.y1, l.x2, l.y2);
}

void draw_camera(Display* display, Window window, GC gc, int32_t position, int32_t width) {
  const CameraMarks marks = camera_marks(position, width);
  draw_line(display, window, gc, {marks.tick, kTickTop, marks.tick, kLastPixel});
  // A negative width gives no box, so the unsigned casts never see one; the tick is drawn
  // regardless.
  if (const std::optional<Box> box = box_for_x(marks.box)) {
    XDrawRectangle(display, window, gc, static_cast<int>(box->x), box->y,
                   static_cast<unsigned>(box->width), static_cast<unsigned>(box->height));
  }
}

void draw_ray(Display* display, Window window, GC gc, const std::optional<Line>& ray) {
  // A NaN or infinite angle has no ray.
  if (ray) draw_line(display, window, gc, *ray);
}

}  // namespace

void paint_frame(Display* display, Window window, GC gc, const Frame& frame) {
  XClearWindow(display, window);
  XSetForeground(display, gc, kGrey);
  for (int column : kGridLines) draw_line(display, window, gc, {column, 0, column, kLastPixel});
  for (int row : kGridLines) draw_line(display, window, gc, {0, row, kLastPixel, row});
  XSetForeground(display, gc, kRed);
  draw_line(display, window, gc, {frame.pointer_x, 0, frame.pointer_x, kLastPixel});
  draw_line(display, window, gc, {0, frame.pointer_y, kLastPixel, frame.pointer_y});
  if (frame.cameras) {
    XSetForeground(display, gc, kGreen);
    draw_camera(display, window, gc, frame.camera_position_a, frame.camera_width_a);
    XSetForeground(display, gc, kMagenta);
    draw_camera(display, window, gc, frame.camera_position_b, frame.camera_width_b);
    // The marks left the GC magenta.
    XSetForeground(display, gc, kGreen);
    draw_ray(display, window, gc, ray_a(frame.camera_angle_a));
    XSetForeground(display, gc, kMagenta);
    draw_ray(display, window, gc, ray_b(frame.camera_angle_b));
  }
  // Xlib buffers requests, so without this the finished frame could wait for a later call.
  XFlush(display);
}

}  // namespace drawing
