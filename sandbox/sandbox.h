// The viewer's one object: the library's input handler, which owns the driver
// core and the window that shows the device's input.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "driver/tolvo.h"
#include "sandbox/drawing.h"

// Final because the base has no virtual destructor: main deletes it as a
// Sandbox.
class Sandbox final : public tolvo::input::BaseInputHandler {
 public:
  // Sets up the window, then starts the first connected device. When the
  // display cannot be opened it says so on stderr, starts nothing and leaves
  // `display` null; the destructor then only shuts the core down.
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  void on_input_event(tolvo::input_event event) override;
  void hook_1() override {}
  void hook_2() override {}
  void hook_3() override {}

  // Repaints the whole window from the drawing state.
  void redraw();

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

 private:
  bool is_vekta() const { return device_id == tolvo::VEKTA_DEVICE_ID; }
  bool open_window();
  void start_first_device();
  void on_pointer(float x, float y);
  void on_data(const tolvo::data_payload& data);
};
