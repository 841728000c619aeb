#include "sandbox/sandbox.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "driver/events.h"
#include "sandbox/x_painter.h"
#include "shared/console.h"
#include "shared/printable.h"
#include "shared/stop_signal.h"

namespace {

// Queues whole lines, their newlines included, for the console's writer: the
// set-up and the library's thread both print, and two lines must never mix,
// nor may a reader that stops reading hold either thread.
void write_line(int fd, std::string_view line) { tolvo::console::write(fd, line); }

void print_line(const std::string& text) { write_line(STDOUT_FILENO, text + '\n'); }

// Each coordinate widened to double and written as a stream writes a double,
// which is printf's %g (to_chars' general format with its precision of 6).
// Built in place, as it is made for every pointer event of the board.
void append_table_position(float x, float y, std::string* console) {
  constexpr std::string_view kLabel = "Table position: ";
  // Room for the label, two numbers of at most 13 characters, "," and "\n".
  char line[64];
  char* const last = line + sizeof line;
  char* end = std::copy(kLabel.begin(), kLabel.end(), line);
  end = std::to_chars(end, last, static_cast<double>(x) * frame_geometry::kSurfaceWidth,
                      std::chars_format::general, 6)
            .ptr;
  *end++ = ',';
  end = std::to_chars(end, last, static_cast<double>(y) * frame_geometry::kSurfaceHeight,
                      std::chars_format::general, 6)
            .ptr;
  *end++ = '\n';
  console->append(line, static_cast<size_t>(end - line));
}

// Xlib's default handlers end the process with the device still running. A
// request on the window fails once another client has destroyed it, until the
// drawing thread has seen that; such errors change nothing.
int ignore_request_error(Display* /*display*/, XErrorEvent* /*error*/) { return 0; }

// Returns, so that Xlib calls the display's exit handler, connection_broken.
int ignore_connection_error(Display* /*display*/) { return 0; }

// A broken connection and its graphics context, which cannot be closed or
// freed (see close_window): held until the process ends, rather than dropped.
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
  if (!devices.empty()) {
    device_id = devices.front().id;
    device_address = devices.front().address;
  }
  current_frame.cameras = is_vekta();
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Before any other Xlib call, as Xlib requires.
  XInitThreads();
  display_name = tolvo::printable(XDisplayName(nullptr));
  // The window is up before the device starts, so that no event can reach
  // a handle that is not set yet; the drawing thread opens it, so that a
  // server that does not answer cannot hold up a stop.
  drawing_thread = std::thread(&Sandbox::run_drawing_thread, this);
  if (!wait_until_window_opened() || devices.empty()) return;
  core->start(device_id, device_address);
  device_started = true;
  tolvo::console::set_device(device_id, device_address, devices.front().name);
  if (is_vekta()) {
    unsigned method = 0;  // printed as is if the library stores nothing
    core->get_parameter(tolvo::VEKTA_DEVICE_ID, "vekta.method", &method);
    print_in_turn("Vekta driver is using method: " + std::to_string(method));
  }
}

bool Sandbox::wait_until_window_opened() {
  std::unique_lock<std::mutex> lock(mutex);
  while (opening == Opening::kWaiting && !tolvo::stop_flag())
    window_changed.wait_for(lock, std::chrono::milliseconds(kWindowWaitMs));
  // A stop takes effect once the set-up is complete, unless the server keeps
  // it from completing.
  window_changed.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs),
                          [this] { return opening != Opening::kWaiting; });
  return opening == Opening::kOpened;
}

bool Sandbox::window_opened() {
  std::lock_guard<std::mutex> lock(mutex);
  return opening != Opening::kFailed;
}

bool Sandbox::open_window() {
  display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    write_line(STDERR_FILENO, "[Sandbox]:Cannot open display \"" + display_name + "\"\n");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    connection_fd = ConnectionNumber(display);
  }
  XSetErrorHandler(ignore_request_error);
  XSetIOErrorHandler(ignore_connection_error);
  XSetIOErrorExitHandler(display, connection_broken, this);
  // The screen that the display's name chooses (":0.1" is screen 1), in its
  // own visual and colours: fixed pixel values are right on 24-bit TrueColor
  // alone.
  const int screen = XDefaultScreen(display);
  std::string substituted;
  palette = x_painter::allocate_palette(display, XDefaultVisual(display, screen),
                                        XDefaultColormap(display, screen), &substituted);
  // Over a broken connection (one that the stop shut down, say) no colour is
  // found, which says nothing of the colormap.
  if (!substituted.empty() && !connection_lost) {
    write_line(STDERR_FILENO, "[Sandbox]:No free colour cell on display \"" + display_name +
                                  "\" for " + substituted + "; the closest colours are used\n");
  }
  window =
      XCreateSimpleWindow(display, XRootWindow(display, screen), 0, 0, frame_geometry::kWindowSize,
                          frame_geometry::kWindowSize, 0, palette.white, palette.white);
  XSelectInput(display, window, ExposureMask | StructureNotifyMask);
  XStoreName(display, window, "tolvo-sandbox");
  set_window_properties();
  // The window manager's close button then asks rather than kills.
  wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  wm_delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &wm_delete_window, 1);
  XMapWindow(display, window);
  gc = XCreateGC(display, window, 0, nullptr);
  // A window manager may make the window larger than its hints ask (or
  // maximise it), and the rays and boxes reach past the picture's edges.
  x_painter::clip_to_picture(display, gc);
  // Shows the window before the first pointer event paints it.
  XFlush(display);
  return true;
}

// What window managers and desktop tools go by: the class that rules match,
// the name in UTF-8, the process and its host, and a size that stays 600x600
// (a larger window would leave the drawing in a corner).
void Sandbox::set_window_properties() {
  char res_name[] = "tolvo-sandbox";
  char res_class[] = "Tolvo-sandbox";
  XClassHint class_hint{res_name, res_class};
  XSetClassHint(display, window, &class_hint);

  constexpr std::string_view kTitle = "tolvo-sandbox";
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(kTitle.data()),
                  static_cast<int>(kTitle.size()));
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);

  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    char* hosts[] = {host};
    XTextProperty machine;
    if (XStringListToTextProperty(hosts, 1, &machine) != 0) {
      XSetWMClientMachine(display, window, &machine);
      XFree(machine.value);
    }
  }

  // The position is the program's own choice, not the user's: a window
  // manager may place the window elsewhere.
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) return;
  hints->flags = PPosition | PSize | PMinSize | PMaxSize;
  hints->x = 0;
  hints->y = 0;
  hints->width = hints->min_width = hints->max_width = frame_geometry::kWindowSize;
  hints->height = hints->min_height = hints->max_height = frame_geometry::kWindowSize;
  XSetWMNormalHints(display, window, hints);
  XFree(hints);
}

void Sandbox::connection_broken(Display* /*display*/, void* sandbox) {
  // Only the drawing thread talks to the server once it runs.
  static_cast<Sandbox*>(sandbox)->connection_lost = true;
}

Sandbox::~Sandbox() {
  print_in_turn("[Sandbox]:Destructor");
  if (device_started) core->stop(device_id, device_address);
  // The positions of the last events before the stop.
  write_console();
  core->shutdown();
  delete core;
  end_drawing_thread();
  if (wake_fd >= 0) close(wake_fd);
}

void Sandbox::end_drawing_thread() {
  std::unique_lock<std::mutex> lock(mutex);
  close_asked = true;
  wake_drawing_thread();
  const auto ended = [this] { return window_closed || opening == Opening::kFailed; };
  const auto close_wait = std::chrono::milliseconds(kCloseWaitMs);
  // A set-up that the constructor gave up on has had its wait.
  const bool set_up_given_up = opening == Opening::kWaiting;
  if (set_up_given_up || !window_changed.wait_for(lock, close_wait, ended)) {
    if (connection_fd < 0) {
      // Still inside XOpenDisplay, which nothing interrupts: a thread that
      // cannot be joined, so the process ends here.
      write_line(STDERR_FILENO, "[Sandbox]:Display \"" + display_name +
                                    "\" does not answer; the viewer ends without waiting for it\n");
      tolvo::console::finish();
      std::_Exit(0);
    }
    // The server does not answer (it is stopped, or another client holds a
    // grab). Shutting the socket down makes the drawing thread's read or
    // write fail at once, so that it ends through Xlib's broken-connection
    // path and is joined. Unlike a close, this leaves the descriptor to Xlib,
    // so that no other file can take its number while the thread still uses
    // it. The server drops the window when it sees the connection gone.
    ::shutdown(connection_fd, SHUT_RDWR);
    write_line(STDERR_FILENO,
               "[Sandbox]:Display \"" + display_name +
                   "\" does not answer; its connection was closed without waiting\n");
    // A thread that Xlib still holds (inside the window's set-up) cannot be
    // joined either.
    if (!window_changed.wait_for(lock, close_wait, ended)) {
      tolvo::console::finish();
      std::_Exit(0);
    }
  }
  lock.unlock();
  drawing_thread.join();
}

Sandbox::WindowState Sandbox::wait_for_window() {
  std::unique_lock<std::mutex> lock(mutex);
  window_changed.wait_for(lock, std::chrono::milliseconds(kWindowWaitMs),
                          [this] { return window_state != WindowState::kOpen; });
  return window_state;
}

void Sandbox::run_drawing_thread() {
  const bool opened = open_window();
  {
    std::lock_guard<std::mutex> lock(mutex);
    opening = opened ? Opening::kOpened : Opening::kFailed;
  }
  window_changed.notify_all();
  if (!opened) return;
  std::unique_lock<std::mutex> lock(mutex);
  while (!close_asked) {
    drawing_thread_asleep = false;
    if (frame_pending) {
      frame_pending = false;
      const frame_geometry::Frame latest = frame_to_draw;
      lock.unlock();
      paint_latest(latest);
      // Between the frames of a stream too, at the cost of one look.
      if (wait_for_work(false)) serve_window_events();
    } else {
      drawing_thread_asleep = true;
      lock.unlock();
      if (wait_for_work(true)) serve_window_events();
    }
    lock.lock();
  }
  lock.unlock();
  close_window();
  lock.lock();
  window_closed = true;
  window_changed.notify_all();
}

void Sandbox::paint_latest(const frame_geometry::Frame& frame) {
  if (!window_destroyed && !connection_lost) {
    x_painter::paint_frame(display, window, gc, palette, frame);
    anything_painted = true;
    // Until the server has drawn it: frames waiting in the connection would
    // keep the window behind the newest event by as many frames, where
    // taking the newest state only when the server is ready keeps it one
    // frame behind at most.
    XSync(display, False);
  }
  // The positions of the events up to this frame.
  write_console();
}

bool Sandbox::wait_for_work(bool blocking) {
  // Once the window's end is known nothing more is read from the server, and
  // a broken connection would wake the poll for ever.
  const bool watching_server = !window_reported;
  // A connection found broken while a frame was written is news to tell;
  // events that Xlib read meanwhile are not on the socket any more, so poll
  // would not wake for them.
  if (watching_server && (connection_lost || XQLength(display) > 0)) return true;
  pollfd watched[2] = {{wake_fd, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
  // Without a wake-up descriptor (none could be made) frames are looked for
  // at the main thread's pace instead.
  const int timeout = !blocking ? 0 : wake_fd < 0 ? kWindowWaitMs : -1;
  while (poll(watched, watching_server ? 2 : 1, timeout) < 0 && errno == EINTR) {
  }
  if ((watched[0].revents & POLLIN) != 0) {
    uint64_t wake_ups = 0;
    // Non-blocking: the count is taken back at once, whatever it holds.
    if (read(wake_fd, &wake_ups, sizeof wake_ups) < 0) wake_ups = 0;
  }
  return watching_server && watched[1].revents != 0;
}

void Sandbox::wake_drawing_thread() {
  const uint64_t one = 1;
  // Non-blocking, on a count that does not fill up: there is nothing to do
  // about a write that fails.
  if (write(wake_fd, &one, sizeof one) < 0) return;
}

void Sandbox::serve_window_events() {
  if (window_reported) return;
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
  WindowState news = WindowState::kOpen;
  if (connection_lost || window_destroyed) {
    news = WindowState::kLost;
  } else if (close_requested) {
    news = WindowState::kClosed;
  }
  if (news != WindowState::kOpen) {
    report_window_end(news);
  } else if (exposed && anything_painted) {
    // The current drawing state, as the next frame would show it.
    std::unique_lock<std::mutex> lock(mutex);
    const frame_geometry::Frame latest = current_frame;
    lock.unlock();
    x_painter::paint_frame(display, window, gc, palette, latest);
  }
}

void Sandbox::report_window_end(WindowState news) {
  window_reported = true;
  std::lock_guard<std::mutex> lock(mutex);
  // A connection that the tear-down has shut down is no news.
  if (close_asked) return;
  if (connection_lost) {
    write_line(STDERR_FILENO,
               "[Sandbox]:Lost the connection to display \"" + display_name + "\"\n");
  } else if (window_destroyed) {
    write_line(STDERR_FILENO, "[Sandbox]:The window was destroyed\n");
  }
  window_state = news;
  window_changed.notify_all();
}

void Sandbox::close_window() {
  if (connection_lost) {
    // No call at all: Xlib leaves a broken connection locked, and a call
    // could wait for ever. The process ends next.
    broken_display = display;
    broken_gc = gc;
    return;
  }
  if (!window_destroyed) XDestroyWindow(display, window);
  // Freed and closed so that nothing the viewer made outlives it unowned. A
  // connection that breaks inside XCloseDisplay is still freed by it.
  XFreeGC(display, gc);
  XCloseDisplay(display);
}

void Sandbox::print_in_turn(const std::string& text) {
  std::lock_guard<std::mutex> lock(console_mutex);
  held_lines += text;
  held_lines += '\n';
  write_console_locked();
}

void Sandbox::write_console() {
  std::lock_guard<std::mutex> lock(console_mutex);
  write_console_locked();
}

void Sandbox::write_console_locked() {
  if (held_lines.empty()) return;
  write_line(STDOUT_FILENO, held_lines);
  held_lines.clear();
}

void Sandbox::on_input_event(tolvo::input_event event) {
  switch (event.type) {
    case tolvo::EVENT_POINTER:
      on_pointer(event.pointer.x, event.pointer.y);
      break;
    case tolvo::EVENT_KEY:
      print_in_turn("event: key");
      break;
    case tolvo::EVENT_STATUS:
      print_in_turn("event: status");
      break;
    case tolvo::EVENT_DATA:
      on_data(event.data);
      break;
    default:
      print_in_turn("event: unknown");
      break;
  }
}

void Sandbox::on_pointer(float x, float y) {
  if (is_vekta()) {
    std::lock_guard<std::mutex> lock(console_mutex);
    append_table_position(x, y, &held_lines);
    if (held_lines.size() >= kConsoleBatch) write_console_locked();
  }
  std::unique_lock<std::mutex> lock(mutex);
  current_frame.pointer_x = frame_geometry::pointer_pixel(x);
  current_frame.pointer_y = frame_geometry::pointer_pixel(y);
  frame_to_draw = current_frame;
  // Once woken, the drawing thread takes whatever is newest when it gets to
  // it: a frame already pending is just replaced.
  const bool wake = drawing_thread_asleep && !frame_pending;
  frame_pending = true;
  lock.unlock();
  if (wake) wake_drawing_thread();
}

void Sandbox::on_data(const tolvo::data_payload& data) {
  if (!is_vekta()) return;
  std::lock_guard<std::mutex> lock(mutex);
  switch (data.kind) {
    case tolvo::DATA_CAMERA_POSITION:
      current_frame.camera_position_a = data.value_a;
      current_frame.camera_position_b = data.value_b;
      break;
    case tolvo::DATA_CAMERA_ANGLE:
      // The angles travel as the bits of 32-bit floats.
      std::memcpy(&current_frame.camera_angle_a, &data.value_a,
                  sizeof current_frame.camera_angle_a);
      std::memcpy(&current_frame.camera_angle_b, &data.value_b,
                  sizeof current_frame.camera_angle_b);
      break;
    case tolvo::DATA_CAMERA_WIDTH:
      current_frame.camera_width_a = data.value_a;
      current_frame.camera_width_b = data.value_b;
      break;
    default:
      break;
  }
}
