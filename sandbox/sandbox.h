// The viewer's one object: the library's input handler, which owns the driver
// core and the window that shows the device's input.
//
// Two threads use the window. The library's thread paints the frame of each
// pointer event; the main thread reads the window's events and repaints what
// an exposure cleared. They share one X connection, made thread-safe with
// XInitThreads: with a second connection the main thread's repaints and the
// events' frames would reach the server in two streams that it may
// interleave, so that an older frame could end up over a newer one. `mutex`
// keeps each frame whole in the one stream and guards the drawing state;
// while a device runs every Xlib call is made under it, so that once either
// thread has found the connection broken, neither makes another call on it.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "driver/tolvo.h"
#include "sandbox/drawing.h"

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

  // Sets up the window, then starts the first connected device. When the
  // display cannot be opened it says so on stderr and starts nothing; the
  // destructor then only shuts the core down.
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  bool window_opened() const { return display != nullptr; }

  // Waits up to kWindowWaitMs for the window's events and handles them:
  // repaints after an exposure and answers a close request. A lost window or
  // display is said in one line on stderr; the caller then tears down.
  WindowState serve_window();

  void on_input_event(tolvo::input_event event) override;
  void hook_1() override {}
  void hook_2() override {}
  void hook_3() override {}

 private:
  // Short, because the events that wake the wait may already have been read
  // into Xlib's queue by the library's thread: the queue is looked at after
  // each wait, so that an exposure is repainted within this time.
  static constexpr int kWindowWaitMs = 100;

  bool is_vekta() const { return device_id == tolvo::VEKTA_DEVICE_ID; }
  bool open_window();
  void on_pointer(float x, float y);
  void on_data(const tolvo::data_payload& data);
  // Repaints the whole window from the drawing state; under `mutex` once a
  // device runs. Nothing once the window or the connection is gone.
  void redraw();
  // Xlib's call when the connection has broken, on the thread that found it.
  static void connection_broken(Display* display, void* sandbox);

  tolvo::Core* core = nullptr;
  uint32_t device_id = 0;  // 0: no device was started (or the started one has id 0)
  uint32_t device_address = 0;
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;
  int32_t pointer_x = 0;
  int32_t pointer_y = 0;
  int32_t camera_position_a = 0;
  int32_t camera_position_b = 0;
  int32_t camera_width_a = drawing::kDefaultCameraWidthA;
  int32_t camera_width_b = drawing::kDefaultCameraWidthB;
  float camera_angle_a = 0.0f;
  float camera_angle_b = 0.0f;
  // Kept apart from device_id: a device whose id is 0 is stopped all the same.
  bool device_started = false;

  std::mutex mutex;
  // Until the first pointer event the window shows its white background, and
  // an exposure leaves it at that.
  bool painted = false;
  bool window_destroyed = false;
  bool connection_lost = false;
  std::string display_name;  // for the message when the connection is lost
  Atom wm_protocols = 0;
  Atom wm_delete_window = 0;
};
