// The viewer's window on its X display: the connection, the window, its
// graphics context and colours, and where the window stands. Only the drawing
// thread talks to the server through it; the other threads read its state and
// ask for its close, so that a server that falls behind or stops answering
// holds none of them up.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "sandbox/frame_geometry.h"
#include "sandbox/x_painter.h"

namespace tolvo {

class XWindow {
 public:
  // Where the window stands. It goes from opening to no_display, or to shown
  // and from there to the end that the server brought (close_requested,
  // lost); from any of these but no_display to closing and closed when the
  // viewer ends.
  enum class State {
    opening,          // the display is being connected and the window set up
    no_display,       // the display could not be opened
    shown,            // mapped, painted frame by frame
    close_requested,  // the window manager asked the viewer to close it
    lost,             // destroyed by another client, or the connection broke
    closing,          // the viewer asked the drawing thread to close it
    closed,           // the drawing thread has given the window and display up
  };

  // `say` writes one line (without its newline) for the user: the display
  // that cannot be opened, substituted colours, the window's loss.
  explicit XWindow(void (*say)(const std::string& line));
  XWindow(const XWindow&) = delete;
  XWindow& operator=(const XWindow&) = delete;

  // The display's name as Xlib reads it, for messages about it.
  const std::string& display_name() const { return display_name_; }

  // Where the window stands now.
  State state();
  // Waits up to `timeout` while the window stands at `state`, and returns
  // where it stands then.
  State wait_while(State state, std::chrono::milliseconds timeout);

  // On the drawing thread: connects and shows the window at the picture's
  // size, its background white; false when the display cannot be opened.
  bool open();
  // Paints `frame` and waits until the server has drawn it: frames waiting in
  // the connection would keep the window behind the newest event by as many
  // frames, where taking the newest state only when the server is ready keeps
  // it one frame behind at most. Nothing once the window is gone.
  void paint(const frame_geometry::Frame& frame);
  // Paints again, without waiting, what an exposure uncovered.
  void repaint(const frame_geometry::Frame& frame);
  // Waits up to `timeout_ms` (-1: for ever) for the server's events and for
  // `wake_fd`, whose count it takes back; true when the server has sent
  // something to read.
  bool wait_for_server(int wake_fd, int timeout_ms);
  // Reads the server's events. The close or loss of the window is said and
  // made the state, once, unless the viewer is closing it; true when an
  // exposure asks for a repaint.
  bool serve_events();
  // Destroys the window, closes the display unless the connection broke, and
  // makes the state closed.
  void close();

  // From the tear-down: asks the drawing thread to close the window, unless
  // the display could not be opened, and returns the state before.
  State ask_to_close();
  // Until the drawing thread has closed the window, or found no display,
  // within `timeout`.
  bool wait_until_closed(std::chrono::milliseconds timeout);
  // Shuts the connection's socket down, so that the drawing thread's read or
  // write fails at once and it ends through Xlib's broken-connection path.
  // Unlike a close, this leaves the descriptor to Xlib, so that no other file
  // can take its number while the thread still uses it. False while the
  // thread is still inside XOpenDisplay, which nothing interrupts.
  bool shut_connection_down();

 private:
  // What the viewer can still reach on the server, which only the drawing
  // thread knows first (another thread learns of it once it is said): it
  // only ever shrinks.
  enum class Reach {
    window,           // the window and its connection
    connection_only,  // another client has destroyed the window
    nothing,          // the connection broke
  };

  // Xlib's call when the connection has broken, on the thread that found it.
  static void connection_broken(Display* display, void* x_window);
  void set_properties();
  // Says the window's end and makes it the state, unless the viewer is
  // closing the window.
  void report_end(State end);

  void (*const say_)(const std::string& line);
  const std::string display_name_;

  // The drawing thread's own.
  Display* display_ = nullptr;
  Window window_ = 0;
  GC gc_ = nullptr;
  x_painter::Palette palette_;
  Atom wm_protocols_ = 0;
  Atom wm_delete_window_ = 0;
  Reach reach_ = Reach::window;
  // Until the first frame the window shows its white background, and an
  // exposure leaves it at that.
  bool anything_painted_ = false;
  // Its close or loss has been found: nothing more is read from the server.
  bool end_found_ = false;

  // Guards the two below, which the drawing thread, the set-up and the
  // tear-down share.
  std::mutex mutex_;
  std::condition_variable state_changed_;
  State state_ = State::opening;
  int connection_fd_ = -1;  // the display's, once connected
};

}  // namespace tolvo
