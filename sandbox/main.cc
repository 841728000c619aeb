// tolvo-sandbox: shows the first connected device's pointer input in a window
// until SIGINT, SIGTERM or SIGABRT.
#include <unistd.h>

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
  Sandbox* sandbox = new Sandbox;
  if (sandbox->display == nullptr) {
    delete sandbox;
    return 1;
  }
  while (!stop_requested) sleep(1);
  delete sandbox;
  return 0;
}
