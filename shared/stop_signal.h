// The orderly end that the programs share: a stop signal sets a flag that
// their loops poll, and a reader that has gone costs only console lines.
#pragma once

#include <atomic>

namespace tolvo {

// Sends SIGABRT, SIGTERM, SIGINT and SIGHUP (a closed terminal or session) to
// a handler that sets the returned flag, which is never cleared; ignores
// SIGPIPE, so that a write to a pipe whose reader has gone fails instead.
const std::atomic<bool>& install_stop_signals();
// That flag, for code that main does not hand it to.
const std::atomic<bool>& stop_flag();

}  // namespace tolvo
