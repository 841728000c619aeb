// tolvo-sandbox: shows the first connected device's pointer input in a window
// until SIGINT, SIGTERM, SIGHUP or SIGABRT, or until the window manager
// closes it.
#include "sandbox/sandbox.h"
#include "shared/stop_signal.h"

int main() {
  // A console whose reader has gone must not end the viewer before it has
  // stopped the device.
  const std::atomic<bool>& stop_requested = tolvo::install_stop_signals();
  Sandbox* sandbox = new Sandbox;
  if (!sandbox->window_opened()) {
    delete sandbox;
    return 1;
  }
  Sandbox::WindowState window = Sandbox::WindowState::kOpen;
  while (!stop_requested && window == Sandbox::WindowState::kOpen)
    window = sandbox->wait_for_window();
  delete sandbox;
  return window == Sandbox::WindowState::kLost ? 1 : 0;
}
