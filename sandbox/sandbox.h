// The viewer: the library's input handler, owning the driver core, the window
// and the drawing thread that alone talks to X, so that a server that falls
// behind or stops answering holds up neither the device nor its stop.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "driver/events.h"
#include "driver/tolvo.h"
#include "sandbox/frame_geometry.h"
#include "sandbox/x_window.h"

namespace tolvo {

// Final because the base has no virtual destructor: main deletes it as a
// Sandbox.
class Sandbox final : public tolvo::input::BaseInputHandler {
 public:
  // Has the drawing thread open the window, then starts the first connected
  // device. When the display cannot be opened it says so on stderr and starts
  // nothing, and so when a stop comes before the server has answered; the
  // destructor then only shuts the core down.
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // True when the display could not be opened.
  bool display_missing();

  // Waits up to kWindowWaitMs while the window is shown and returns where it
  // stands. A lost window or display has been said in one line on stderr;
  // the caller then tears down.
  XWindow::State wait_while_window_shown();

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
  // Until the drawing thread has opened the window or failed to, or until
  // kCloseWaitMs after a stop request; true when the window is open.
  bool wait_until_window_opened();
  void on_pointer(float x, float y);
  void on_data(const tolvo::data_payload& data);

  // Writes the held-back lines, then this one; every console line once the
  // set-up has begun a device goes this way, so that they keep their order.
  void print_in_turn(const std::string& text);
  void write_console();
  void write_console_locked();  // with console_mutex held

  // The drawing thread's work, from the window's opening to its close.
  void run_drawing_thread();
  // Reads the window's events and paints what an exposure uncovered.
  void serve_window_events();
  // Called by the handler when the drawing thread may sleep in poll.
  void wake_drawing_thread();
  // Asks the drawing thread to close the window and joins it, giving up on a
  // server that does not answer within kCloseWaitMs. One that has not even
  // answered the connection leaves a thread that cannot be joined: the
  // process then ends here, its device stopped and its library shut down.
  void end_drawing_thread();

  tolvo::Core* core = nullptr;
  uint32_t device_id = 0;  // 0: no device was started (or the started one has id 0)
  uint32_t device_address = 0;
  // Kept apart from device_id: a device whose id is 0 is stopped all the same.
  bool device_started = false;

  XWindow window;
  std::thread drawing_thread;

  std::mutex console_mutex;
  std::string held_lines;  // lines held back, under console_mutex

  // Written by the handler and the tear-down, read by the drawing thread,
  // which sleeps in poll on it and on the X connection.
  int wake_fd = -1;

  // The frames handed from the handler to the drawing thread: all below.
  std::mutex frame_mutex;
  frame_geometry::Frame current_frame;  // the drawing state as the events leave it
  // What the last pointer event showed, to be painted when frame_pending is
  // set. Only the newest counts: when the server falls behind, the frames
  // that it has not drawn are dropped rather than queued, so that the
  // handler never waits and the window catches up at once.
  frame_geometry::Frame frame_to_draw;
  bool frame_pending = false;
  bool drawing_thread_asleep = false;  // in poll, to be woken through wake_fd
};

}  // namespace tolvo
