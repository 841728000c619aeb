#include "sandbox/sandbox.h"

#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/painter.h"

namespace {

// Writes one whole line, its newline included, in one write: the set-up and
// the library's thread both print, and two lines must never mix. A line that
// cannot be written is dropped, as a stream would drop it.
void write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    line.remove_prefix(static_cast<size_t>(written));
  }
}

void print_line(const std::string& text) { write_line(STDOUT_FILENO, text + '\n'); }

// Each coordinate widened to double and written as a stream writes a double,
// which is printf's %g (to_chars' general format with its precision of 6).
// Built in place, as it is printed for every pointer event of the board.
void print_table_position(float x, float y) {
  constexpr std::string_view kLabel = "Table position: ";
  // Room for the label, two numbers of at most 13 characters, "," and "\n".
  char line[64];
  char* const last = line + sizeof line;
  char* end = std::copy(kLabel.begin(), kLabel.end(), line);
  end = std::to_chars(end, last, static_cast<double>(x) * drawing::kSurfaceWidth,
                      std::chars_format::general, 6)
            .ptr;
  *end++ = ',';
  end = std::to_chars(end, last, static_cast<double>(y) * drawing::kSurfaceHeight,
                      std::chars_format::general, 6)
            .ptr;
  *end++ = '\n';
  write_line(STDOUT_FILENO, std::string_view(line, static_cast<size_t>(end - line)));
}

// Xlib's default handlers end the process on whichever thread met the error,
// with the device still running. A request on the window fails once another
// client has destroyed it, until the main thread has seen that; such errors
// change nothing.
int ignore_request_error(Display* /*display*/, XErrorEvent* /*error*/) { return 0; }

// Returns, so that Xlib calls the display's exit handler, connection_broken.
int ignore_connection_error(Display* /*display*/) { return 0; }

// A broken connection and its graphics context, which cannot be closed or
// freed (see ~Sandbox): held until the process ends, rather than dropped.
// Volatile, as nothing reads them and the stores must stay all the same.
Display* volatile broken_display = nullptr;
volatile GC broken_gc = nullptr;

}  // namespace

Sandbox::Sandbox() {
  print_line("[Sandbox]:Constructor");
  core = new tolvo::Core;
  core->init();
  core->set_input_handler(this);
  std::vector<tolvo::connected_device_info> devices;
  core->update_devices(&devices);
  // The window is up before the device starts, so that no event can reach a
  // handle that is not set yet.
  if (!open_window()) return;
  if (devices.empty()) return;
  device_id = devices.front().id;
  device_address = devices.front().address;
  core->start(device_id, device_address);
  device_started = true;
  if (is_vekta()) {
    unsigned method = 0;  // printed as is if the library stores nothing
    core->get_parameter(tolvo::VEKTA_DEVICE_ID, "vekta.method", &method);
    print_line("Vekta driver is using method: " + std::to_string(method));
  }
}

bool Sandbox::open_window() {
  // Before any other Xlib call, as Xlib requires.
  XInitThreads();
  display_name = XDisplayName(nullptr);
  display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    write_line(STDERR_FILENO, "[Sandbox]:Cannot open display \"" + display_name + "\"\n");
    return false;
  }
  XSetErrorHandler(ignore_request_error);
  XSetIOErrorHandler(ignore_connection_error);
  XSetIOErrorExitHandler(display, connection_broken, this);
  const unsigned long white = XWhitePixel(display, 0);
  window = XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, drawing::kWindowSize,
                               drawing::kWindowSize, 0, white, white);
  XSelectInput(display, window, ExposureMask | StructureNotifyMask);
  XStoreName(display, window, "tolvo-sandbox");
  // The window manager's close button then asks rather than kills.
  wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  wm_delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &wm_delete_window, 1);
  XMapWindow(display, window);
  gc = XCreateGC(display, window, 0, nullptr);
  // Shows the window before the first pointer event paints it.
  XFlush(display);
  return true;
}

void Sandbox::connection_broken(Display* /*display*/, void* sandbox) {
  // The thread that made the call holds `mutex`, or no device runs.
  static_cast<Sandbox*>(sandbox)->connection_lost = true;
}

Sandbox::~Sandbox() {
  print_line("[Sandbox]:Destructor");
  if (device_started) core->stop(device_id, device_address);
  core->shutdown();
  delete core;
  if (display == nullptr) return;
  if (connection_lost) {
    // No call at all: Xlib leaves a broken connection locked by the thread
    // that found it broken, which may have been the library's, now ended, so
    // that a call would wait for ever. The process ends next.
    broken_display = display;
    broken_gc = gc;
    return;
  }
  if (!window_destroyed) XDestroyWindow(display, window);
  // Freed and closed so that nothing the viewer made outlives it unowned.
  XFreeGC(display, gc);
  XCloseDisplay(display);
}

Sandbox::WindowState Sandbox::serve_window() {
  // What the poll finds does not matter: the library's thread may have read
  // the events already, so Xlib's queue is looked at either way.
  pollfd connection{ConnectionNumber(display), POLLIN, 0};
  poll(&connection, 1, kWindowWaitMs);
  std::lock_guard<std::mutex> lock(mutex);
  bool exposed = false;
  bool close_requested = false;
  while (!close_requested && !window_destroyed && !connection_lost && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == Expose) {
      exposed = true;
    } else if (event.type == ClientMessage) {
      close_requested = event.xclient.message_type == wm_protocols &&
                        static_cast<Atom>(event.xclient.data.l[0]) == wm_delete_window;
    } else if (event.type == DestroyNotify && event.xdestroywindow.window == window) {
      window_destroyed = true;
    }
  }
  if (connection_lost) {
    write_line(STDERR_FILENO,
               "[Sandbox]:Lost the connection to display \"" + display_name + "\"\n");
    return WindowState::kLost;
  }
  if (window_destroyed) {
    write_line(STDERR_FILENO, "[Sandbox]:The window was destroyed\n");
    return WindowState::kLost;
  }
  if (close_requested) return WindowState::kClosed;
  if (exposed && painted) redraw();
  return WindowState::kOpen;
}

void Sandbox::on_input_event(tolvo::input_event event) {
  switch (event.type) {
    case tolvo::EVENT_POINTER:
      on_pointer(event.pointer.x, event.pointer.y);
      break;
    case tolvo::EVENT_KEY:
      print_line("event: key");
      break;
    case tolvo::EVENT_STATUS:
      print_line("event: status");
      break;
    case tolvo::EVENT_DATA:
      on_data(event.data);
      break;
    default:
      print_line("event: unknown");
      break;
  }
}

void Sandbox::on_pointer(float x, float y) {
  if (is_vekta()) print_table_position(x, y);
  std::lock_guard<std::mutex> lock(mutex);
  pointer_x = drawing::pointer_pixel(x);
  pointer_y = drawing::pointer_pixel(y);
  redraw();
}

void Sandbox::on_data(const tolvo::data_payload& data) {
  if (!is_vekta()) return;
  std::lock_guard<std::mutex> lock(mutex);
  switch (data.kind) {
    case tolvo::DATA_CAMERA_POSITION:
      camera_position_a = data.value_a;
      camera_position_b = data.value_b;
      break;
    case tolvo::DATA_CAMERA_ANGLE:
      // The angles travel as the bits of 32-bit floats.
      std::memcpy(&camera_angle_a, &data.value_a, sizeof camera_angle_a);
      std::memcpy(&camera_angle_b, &data.value_b, sizeof camera_angle_b);
      break;
    case tolvo::DATA_CAMERA_WIDTH:
      camera_width_a = data.value_a;
      camera_width_b = data.value_b;
      break;
    default:
      break;
  }
}

void Sandbox::redraw() {
  if (window_destroyed || connection_lost) return;
  drawing::Frame frame;
  frame.pointer_x = pointer_x;
  frame.pointer_y = pointer_y;
  frame.cameras = is_vekta();
  frame.camera_position_a = camera_position_a;
  frame.camera_position_b = camera_position_b;
  frame.camera_width_a = camera_width_a;
  frame.camera_width_b = camera_width_b;
  frame.camera_angle_a = camera_angle_a;
  frame.camera_angle_b = camera_angle_b;
  drawing::paint_frame(display, window, gc, frame);
  painted = true;
}
