// tolvo-sandbox: shows the first connected device's pointer input in a window
// until SIGINT, SIGTERM, SIGHUP or SIGABRT, or until the window manager
// closes it.
#include <fcntl.h>

#include <cerrno>

#include "sandbox/sandbox.h"
#include "shared/console.h"
#include "shared/stop_signal.h"

namespace {

// A console descriptor that the caller left closed would be taken by the
// next file opened, the X connection or the library's own, and the console
// lines would go into it; /dev/null takes its place instead.
void keep_console_descriptors_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);
  }
}

}  // namespace

int main() {
  keep_console_descriptors_open();
  // The library's thread prints; a reader that stops reading must hold up
  // neither it nor the stop.
  tolvo::console::install("tolvo-sandbox", "[Sandbox]:");
  // A console whose reader has gone must not end the viewer before it has
  // stopped the device.
  const std::atomic<bool>& stop_requested = tolvo::install_stop_signals();
  auto* sandbox = new tolvo::Sandbox;
  if (sandbox->display_missing()) {
    delete sandbox;
    return 1;
  }
  using State = tolvo::XWindow::State;
  State window = State::shown;
  while (!stop_requested && window == State::shown) window = sandbox->wait_while_window_shown();
  delete sandbox;
  return window == State::lost ? 1 : 0;
}
