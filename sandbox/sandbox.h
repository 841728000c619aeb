// The viewer: the library's input handler, owning the driver core and the
// window. Only its drawing thread talks to X, so that a server that falls
// behind or stops answering holds up neither the device nor its stop.
#pragma once

#include <X11/Xlib.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "driver/events.h"
#include "driver/tolvo.h"
#include "sandbox/x_painter.h"

// Final because the base has no virtual destructor: main deletes it as a
// Sandbox.
class Sandbox final : public tolvo::input::BaseInputHandler {
 public:
  // What has become of the window.
  enum class WindowState {
    kOpen,
    kClosed,  // the window manager asked the viewer to close it
    kLost,    // destroyed by another client, or its display's connection broke
  };

  // Has the drawing thread open the window, then starts the first connected
  // device. When the display cannot be opened it says so on stderr and starts
  // nothing, and so when a stop comes before the server has answered; the
  // destructor then only shuts the core down.
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // False when the display could not be opened.
  bool window_opened();

  // Waits up to kWindowWaitMs for news of the window and returns its state. A
  // lost window or display has been said in one line on stderr; the caller
  // then tears down.
  WindowState wait_for_window();

  // On the library's thread, which prints and hands frames over but never
  // calls Xlib nor waits for the drawing thread.
  void on_input_event(tolvo::input_event event) override;
  void hook_1() override {}
  void hook_2() override {}
  void hook_3() override {}

 private:
  // How often the main thread looks at its stop flag.
  static constexpr int kWindowWaitMs = 100;
  // How long the tear-down waits for the drawing thread to close the window
  // in order before it gives up on the server.
  static constexpr int kCloseWaitMs = 500;

  // The board's position lines held back, at most: they are written in one
  // go after the frames that they belong to are painted, as a system call for
  // each costs more than the line.
  static constexpr size_t kConsoleBatch = 4096;

  bool is_vekta() const { return device_id == tolvo::VEKTA_DEVICE_ID; }
  bool open_window();
  // Until the drawing thread has opened the window or failed to, or until
  // kCloseWaitMs after a stop request; true when the window is open.
  bool wait_until_window_opened();
  void set_window_properties();
  void on_pointer(float x, float y);
  void on_data(const tolvo::data_payload& data);

  // Writes the held-back lines, then this one; every console line once the
  // set-up has begun a device goes this way, so that they keep their order.
  void print_in_turn(const std::string& text);
  void write_console();
  void write_console_locked();  // with console_mutex held

  // The drawing thread's work, from the set-up to the tear-down's request.
  void run_drawing_thread();
  // Paints the frame handed over last and writes the lines held back.
  void paint_latest(const frame_geometry::Frame& frame);
  // Waits for the server's events and for the handler's wake-up, or only
  // looks when `blocking` is false; true when the server has sent something.
  bool wait_for_work(bool blocking);
  // Reads the window's events; on the drawing thread.
  void serve_window_events();
  // Called by the handler when the drawing thread may sleep in poll.
  void wake_drawing_thread();
  // Makes the window's close or loss known, once, unless the tear-down has
  // begun.
  void report_window_end(WindowState news);
  // Destroys the window and closes the display unless the connection broke.
  void close_window();
  // Asks the drawing thread to close the window and joins it, giving up on a
  // server that does not answer within kCloseWaitMs. One that has not even
  // answered the connection leaves a thread that cannot be joined: the
  // process then ends here, its device stopped and its library shut down.
  void end_drawing_thread();
  // Xlib's call when the connection has broken, on the thread that found it.
  static void connection_broken(Display* display, void* sandbox);

  tolvo::Core* core = nullptr;
  uint32_t device_id = 0;  // 0: no device was started (or the started one has id 0)
  uint32_t device_address = 0;
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;
  x_painter::Palette palette;
  std::string display_name;  // for the messages about the display
  Atom wm_protocols = 0;
  Atom wm_delete_window = 0;
  // Kept apart from device_id: a device whose id is 0 is stopped all the same.
  bool device_started = false;
  std::thread drawing_thread;

  // The drawing thread's own; the set-up's before that thread starts.
  // Until the first pointer event the window shows its white background, and
  // an exposure leaves it at that.
  bool anything_painted = false;
  bool window_destroyed = false;
  bool connection_lost = false;
  bool window_reported = false;  // its close or loss has been made known

  std::mutex console_mutex;
  std::string held_lines;  // lines held back, under console_mutex

  // Written by the handler and the tear-down, read by the drawing thread,
  // which sleeps in poll on it and on the X connection.
  int wake_fd = -1;

  // Guards all below, which the three threads share.
  std::mutex mutex;
  // The main thread waits on it for news of the window.
  std::condition_variable window_changed;
  frame_geometry::Frame current_frame;  // the drawing state as the events leave it
  // What the last pointer event showed, to be painted when frame_pending is
  // set. Only the newest counts: when the server falls behind, the frames
  // that it has not drawn are dropped rather than queued, so that the
  // handler never waits and the window catches up at once.
  frame_geometry::Frame frame_to_draw;
  bool frame_pending = false;
  bool drawing_thread_asleep = false;  // in poll, to be woken through wake_fd
  // Where the drawing thread's opening of the window stands.
  enum class Opening { kWaiting, kOpened, kFailed } opening = Opening::kWaiting;
  int connection_fd = -1;      // the display's, once it is open
  bool close_asked = false;    // the drawing thread is to close the window and end
  bool window_closed = false;  // the drawing thread has done so
  WindowState window_state = WindowState::kOpen;
};
