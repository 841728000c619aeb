#include "shared/stop_signal.h"

#include <signal.h>

namespace tolvo {

namespace {

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler may not take a lock");

// May run on any thread, the driver library's included: it touches only the flag.
void request_stop(int /*signal*/) { stop_requested.store(true); }

}  // namespace

const std::atomic<bool>& install_stop_signals() {
  signal(SIGABRT, request_stop);
  signal(SIGTERM, request_stop);
  signal(SIGINT, request_stop);
  signal(SIGHUP, request_stop);
  signal(SIGPIPE, SIG_IGN);
  return stop_requested;
}

const std::atomic<bool>& stop_flag() { return stop_requested; }

}  // namespace tolvo
