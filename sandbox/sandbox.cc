#include "sandbox/sandbox.h"

#include <sys/eventfd.h>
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
#include "shared/console.h"
#include "shared/printable.h"
#include "shared/stop_signal.h"

namespace tolvo {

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

// The window's and the display's news, for the user.
void say_on_stderr(const std::string& text) { write_line(STDERR_FILENO, text + '\n'); }

}  // namespace

Sandbox::Sandbox() : window(say_on_stderr) {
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
  using State = XWindow::State;
  const auto window_wait = std::chrono::milliseconds(kWindowWaitMs);
  State state = window.state();
  while (state == State::opening && !tolvo::stop_flag())
    state = window.wait_while(State::opening, window_wait);
  // A stop takes effect once the set-up is complete, unless the server keeps
  // it from completing.
  state = window.wait_while(State::opening, std::chrono::milliseconds(kCloseWaitMs));
  return state != State::opening && state != State::no_display;
}

bool Sandbox::display_missing() { return window.state() == XWindow::State::no_display; }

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
  // A set-up that the constructor gave up on has had its wait.
  const bool set_up_given_up = window.ask_to_close() == XWindow::State::opening;
  wake_drawing_thread();
  const auto close_wait = std::chrono::milliseconds(kCloseWaitMs);
  if (set_up_given_up || !window.wait_until_closed(close_wait)) {
    // The server does not answer (it is stopped, or another client holds a
    // grab). The server drops the window when it sees the connection gone.
    if (!window.shut_connection_down()) {
      // Still inside XOpenDisplay, which nothing interrupts: a thread that
      // cannot be joined, so the process ends here.
      say_on_stderr("[Sandbox]:Display \"" + window.display_name() +
                    "\" does not answer; the viewer ends without waiting for it");
      tolvo::console::finish();
      std::_Exit(0);
    }
    say_on_stderr("[Sandbox]:Display \"" + window.display_name() +
                  "\" does not answer; its connection was closed without waiting");
    // A thread that Xlib still holds (inside the window's set-up) cannot be
    // joined either.
    if (!window.wait_until_closed(close_wait)) {
      tolvo::console::finish();
      std::_Exit(0);
    }
  }
  drawing_thread.join();
}

XWindow::State Sandbox::wait_while_window_shown() {
  return window.wait_while(XWindow::State::shown, std::chrono::milliseconds(kWindowWaitMs));
}

void Sandbox::run_drawing_thread() {
  if (!window.open()) return;
  // Without a wake-up descriptor (none could be made) frames are looked for
  // at the main thread's pace instead.
  const int sleep_ms = wake_fd < 0 ? kWindowWaitMs : -1;
  while (window.state() != XWindow::State::closing) {
    std::unique_lock<std::mutex> lock(frame_mutex);
    drawing_thread_asleep = !frame_pending;
    if (frame_pending) {
      frame_pending = false;
      const frame_geometry::Frame latest = frame_to_draw;
      lock.unlock();
      window.paint(latest);
      // The positions of the events up to this frame.
      write_console();
      // Between the frames of a stream too, at the cost of one look.
      if (window.wait_for_server(wake_fd, 0)) serve_window_events();
    } else {
      lock.unlock();
      if (window.wait_for_server(wake_fd, sleep_ms)) serve_window_events();
    }
  }
  window.close();
}

void Sandbox::wake_drawing_thread() {
  const uint64_t one = 1;
  // Non-blocking, on a count that does not fill up: there is nothing to do
  // about a write that fails.
  if (write(wake_fd, &one, sizeof one) < 0) return;
}

void Sandbox::serve_window_events() {
  if (!window.serve_events()) return;
  // The current drawing state, as the next frame would show it.
  std::unique_lock<std::mutex> lock(frame_mutex);
  const frame_geometry::Frame latest = current_frame;
  lock.unlock();
  window.repaint(latest);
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
  std::unique_lock<std::mutex> lock(frame_mutex);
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
  std::lock_guard<std::mutex> lock(frame_mutex);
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

}  // namespace tolvo
