#include "simulator/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "shared/format.h"

namespace tolvo::sim {
namespace {

// Guards the descriptor against a Core reopening the trace while another
// thread writes to it.
std::mutex trace_mutex;
int trace_fd = -1;
bool trace_clock = false;

}  // namespace

std::string open_trace(const std::string& path, bool with_clock) {
  std::lock_guard<std::mutex> lock(trace_mutex);
  if (trace_fd >= 0) ::close(trace_fd);
  trace_fd = -1;
  trace_clock = with_clock;
  if (path.empty()) return "";
  // Not blocking: a FIFO without a reader would hold the open for ever (it
  // fails with ENXIO instead); writes block again once it is open.
  trace_fd = ::open(path.c_str(), O_APPEND | O_CREAT | O_WRONLY | O_CLOEXEC | O_NONBLOCK, 0644);
  if (trace_fd < 0) return path + ": cannot open the trace file: " + std::strerror(errno);
  int flags = ::fcntl(trace_fd, F_GETFL);
  if (flags < 0 || ::fcntl(trace_fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    std::string error = path + ": cannot open the trace file: " + std::strerror(errno);
    ::close(trace_fd);
    trace_fd = -1;
    return error;
  }
  return "";
}

void trace(const std::string& line, Clock::time_point when) {
  std::lock_guard<std::mutex> lock(trace_mutex);
  if (trace_fd < 0) return;
  std::string whole = line;
  if (trace_clock) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
    whole += " t=" + std::to_string(us.count());
  }
  whole += '\n';
  // A short write to a regular file only happens when the disk is full; a
  // trace line lost then is not worth a retry that could split it.
  ssize_t written = ::write(trace_fd, whole.data(), whole.size());
  (void)written;
}

std::string pair_0x(DevicePair pair) {
  std::string text = hex(pair.id, HexStyle::lower_0x);
  text += ' ';
  append_hex(text, pair.address, HexStyle::lower_0x);
  return text;
}

}  // namespace tolvo::sim
