#include "sandbox/x_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "shared/printable.h"

namespace tolvo {

namespace {

// Xlib's default handlers end the process with the device still running. A
// request on the window fails once another client has destroyed it, until the
// drawing thread has seen that; such errors change nothing.
int ignore_request_error(Display* /*display*/, XErrorEvent* /*error*/) { return 0; }

// Returns, so that Xlib calls the display's exit handler, connection_broken.
int ignore_connection_error(Display* /*display*/) { return 0; }

// A broken connection and its graphics context, which cannot be closed or
// freed (see close): held until the process ends, rather than dropped.
// Volatile, as nothing reads them and the stores must stay all the same.
Display* volatile broken_display = nullptr;
volatile GC broken_gc = nullptr;

// Before any other Xlib call, as Xlib requires. The name comes from the
// environment: escaped, so that it cannot break the lines it is printed in.
std::string display_name_after_init_threads() {
  XInitThreads();
  return printable(XDisplayName(nullptr));
}

}  // namespace

XWindow::XWindow(void (*say)(const std::string& line))
    : say_(say), display_name_(display_name_after_init_threads()) {}

XWindow::State XWindow::state() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

XWindow::State XWindow::wait_while(State state, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  state_changed_.wait_for(lock, timeout, [&] { return state_ != state; });
  return state_;
}

bool XWindow::open() {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) {
    say_("[Sandbox]:Cannot open display \"" + display_name_ + "\"");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = State::no_display;
    }
    state_changed_.notify_all();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_fd_ = ConnectionNumber(display_);
  }
  XSetErrorHandler(ignore_request_error);
  XSetIOErrorHandler(ignore_connection_error);
  XSetIOErrorExitHandler(display_, connection_broken, this);
  // The screen that the display's name chooses (":0.1" is screen 1), in its
  // own visual and colours: fixed pixel values are right on 24-bit TrueColor
  // alone.
  const int screen = XDefaultScreen(display_);
  std::string substituted;
  palette_ = x_painter::allocate_palette(display_, XDefaultVisual(display_, screen),
                                         XDefaultColormap(display_, screen), &substituted);
  // Over a broken connection (one that the stop shut down, say) no colour is
  // found, which says nothing of the colormap.
  if (!substituted.empty() && reach_ != Reach::nothing) {
    say_("[Sandbox]:No free colour cell on display \"" + display_name_ + "\" for " + substituted +
         "; the closest colours are used");
  }
  window_ = XCreateSimpleWindow(display_, XRootWindow(display_, screen), 0, 0,
                                frame_geometry::kWindowSize, frame_geometry::kWindowSize, 0,
                                palette_.white, palette_.white);
  XSelectInput(display_, window_, ExposureMask | StructureNotifyMask);
  XStoreName(display_, window_, "tolvo-sandbox");
  set_properties();
  // The window manager's close button then asks rather than kills.
  wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
  wm_delete_window_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display_, window_, &wm_delete_window_, 1);
  XMapWindow(display_, window_);
  gc_ = XCreateGC(display_, window_, 0, nullptr);
  // A window manager may make the window larger than its hints ask (or
  // maximise it), and the rays and boxes reach past the picture's edges.
  x_painter::clip_to_picture(display_, gc_);
  // Shows the window before the first pointer event paints it.
  XFlush(display_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A tear-down that came meanwhile has asked for the close already.
    if (state_ == State::opening) state_ = State::shown;
  }
  state_changed_.notify_all();
  return true;
}

// What window managers and desktop tools go by: the class that rules match,
// the name in UTF-8, the process and its host, and a size that stays 600x600
// (a larger window would leave the drawing in a corner).
void XWindow::set_properties() {
  char res_name[] = "tolvo-sandbox";
  char res_class[] = "Tolvo-sandbox";
  XClassHint class_hint{res_name, res_class};
  XSetClassHint(display_, window_, &class_hint);

  constexpr std::string_view kTitle = "tolvo-sandbox";
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False),
                  XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(kTitle.data()),
                  static_cast<int>(kTitle.size()));
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);

  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    char* hosts[] = {host};
    XTextProperty machine;
    if (XStringListToTextProperty(hosts, 1, &machine) != 0) {
      XSetWMClientMachine(display_, window_, &machine);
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
  XSetWMNormalHints(display_, window_, hints);
  XFree(hints);
}

void XWindow::connection_broken(Display* /*display*/, void* x_window) {
  // Only the drawing thread talks to the server once it runs.
  static_cast<XWindow*>(x_window)->reach_ = Reach::nothing;
}

void XWindow::paint(const frame_geometry::Frame& frame) {
  if (reach_ != Reach::window) return;
  x_painter::paint_frame(display_, window_, gc_, palette_, frame);
  anything_painted_ = true;
  XSync(display_, False);
}

void XWindow::repaint(const frame_geometry::Frame& frame) {
  x_painter::paint_frame(display_, window_, gc_, palette_, frame);
}

bool XWindow::wait_for_server(int wake_fd, int timeout_ms) {
  // Once the window's end is known nothing more is read from the server, and
  // a broken connection would wake the poll for ever.
  const bool watching_server = !end_found_;
  // A connection found broken while a frame was written is news to tell;
  // events that Xlib read meanwhile are not on the socket any more, so poll
  // would not wake for them.
  if (watching_server && (reach_ == Reach::nothing || XQLength(display_) > 0)) return true;
  pollfd watched[2] = {{wake_fd, POLLIN, 0}, {ConnectionNumber(display_), POLLIN, 0}};
  while (poll(watched, watching_server ? 2 : 1, timeout_ms) < 0 && errno == EINTR) {
  }
  if ((watched[0].revents & POLLIN) != 0) {
    uint64_t wake_ups = 0;
    // Non-blocking: the count is taken back at once, whatever it holds.
    if (read(wake_fd, &wake_ups, sizeof wake_ups) < 0) wake_ups = 0;
  }
  return watching_server && watched[1].revents != 0;
}

bool XWindow::serve_events() {
  if (end_found_) return false;
  bool exposed = false;
  bool close_requested = false;
  while (!close_requested && reach_ == Reach::window && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == Expose) {
      exposed = true;
    } else if (event.type == ClientMessage) {
      close_requested = event.xclient.message_type == wm_protocols_ &&
                        static_cast<Atom>(event.xclient.data.l[0]) == wm_delete_window_;
    } else if (event.type == DestroyNotify && event.xdestroywindow.window == window_) {
      reach_ = Reach::connection_only;
    }
  }
  if (reach_ != Reach::window) {
    report_end(State::lost);
    return false;
  }
  if (close_requested) {
    report_end(State::close_requested);
    return false;
  }
  return exposed && anything_painted_;
}

void XWindow::report_end(State end) {
  end_found_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  // A connection that the tear-down has shut down is no news.
  if (state_ == State::closing) return;
  if (reach_ == Reach::nothing) {
    say_("[Sandbox]:Lost the connection to display \"" + display_name_ + "\"");
  } else if (reach_ == Reach::connection_only) {
    say_("[Sandbox]:The window was destroyed");
  }
  state_ = end;
  state_changed_.notify_all();
}

void XWindow::close() {
  if (reach_ == Reach::nothing) {
    // No call at all: Xlib leaves a broken connection locked, and a call
    // could wait for ever. The process ends next.
    broken_display = display_;
    broken_gc = gc_;
  } else {
    if (reach_ == Reach::window) XDestroyWindow(display_, window_);
    // Freed and closed so that nothing the viewer made outlives it unowned. A
    // connection that breaks inside XCloseDisplay is still freed by it.
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = State::closed;
  state_changed_.notify_all();
}

XWindow::State XWindow::ask_to_close() {
  std::lock_guard<std::mutex> lock(mutex_);
  const State before = state_;
  if (state_ != State::no_display) state_ = State::closing;
  return before;
}

bool XWindow::wait_until_closed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return state_changed_.wait_for(
      lock, timeout, [this] { return state_ == State::closed || state_ == State::no_display; });
}

bool XWindow::shut_connection_down() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection_fd_ < 0) return false;
  ::shutdown(connection_fd_, SHUT_RDWR);
  return true;
}

}  // namespace tolvo
