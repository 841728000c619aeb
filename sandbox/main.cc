// tolvo-sandbox: shows the first connected device's pointer input in a window
// until SIGINT, SIGTERM, SIGHUP or SIGABRT, or until the window manager
// closes it.
#include <atomic>
#include <csignal>

#include "sandbox/sandbox.h"

namespace {

// Set from the signal handler, so it must be lock-free to be safe there.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void request_stop(int /*signal*/) { stop_requested = true; }

}  // namespace

int main() {
  std::signal(SIGABRT, request_stop);
  std::signal(SIGTERM, request_stop);
  std::signal(SIGINT, request_stop);
  // A closed terminal or session asks for the same orderly end.
  std::signal(SIGHUP, request_stop);
  // A console whose reader has gone must not end the viewer before it has
  // stopped the device; its lines are lost, nothing else.
  std::signal(SIGPIPE, SIG_IGN);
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
