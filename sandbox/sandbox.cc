#include "sandbox/sandbox.h"

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/drawing.h"
#include "sandbox/painter.h"

namespace {

// The set-up and the library's thread both print: each line goes out in one
// write, so that two lines never mix.
void print_line(const std::string& line) { std::cout << line + '\n' << std::flush; }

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
  display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::cerr << "[Sandbox]:Cannot open display \"" << XDisplayName(nullptr) << "\"" << std::endl;
    return false;
  }
  const unsigned long white = XWhitePixel(display, 0);
  window = XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, drawing::kWindowSize,
                               drawing::kWindowSize, 0, white, white);
  XStoreName(display, window, "tolvo-sandbox");
  XMapWindow(display, window);
  gc = XCreateGC(display, window, 0, nullptr);
  // Shows the window before the first pointer event paints it.
  XFlush(display);
  return true;
}

Sandbox::~Sandbox() {
  print_line("[Sandbox]:Destructor");
  if (device_started) core->stop(device_id, device_address);
  core->shutdown();
  delete core;
  if (display != nullptr) {
    XDestroyWindow(display, window);
    // Freed and closed so that nothing the viewer made outlives it unowned.
    XFreeGC(display, gc);
    XCloseDisplay(display);
  }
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
  pointer_x = drawing::pointer_pixel(x);
  pointer_y = drawing::pointer_pixel(y);
  if (is_vekta()) {
    std::ostringstream line;
    line << "Table position: " << static_cast<double>(x) * drawing::kSurfaceWidth << ","
         << static_cast<double>(y) * drawing::kSurfaceHeight;
    print_line(line.str());
  }
  redraw();
}

void Sandbox::on_data(const tolvo::data_payload& data) {
  if (!is_vekta()) return;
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
}
