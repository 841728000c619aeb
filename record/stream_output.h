// Standard output or a terminal written without ever waiting for whoever
// reads it: a reader that stalls costs what it does not take, never the
// recording's stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvo::record {

class StreamOutput {
 public:
  StreamOutput() = default;
  ~StreamOutput();
  StreamOutput(const StreamOutput&) = delete;
  StreamOutput& operator=(const StreamOutput&) = delete;

  // Writes to what `fd` is from now on. A pipe, FIFO or terminal is opened
  // anew, non-blocking, so that the flag is this program's alone: set on
  // `fd` itself it would be the shell's too. A regular file takes every
  // write at once. Returns "" or what failed, e.g. "cannot write: Bad file
  // descriptor" for a closed `fd`.
  std::string open(int fd);

  void append(std::string_view bytes) { pending_.append(bytes); }
  // Writes what the output takes now; "" or what failed.
  std::string flush();
  // Waits until the output takes more bytes or `until` has passed.
  void wait_writable(std::chrono::steady_clock::time_point until) const;
  // The bytes appended and not yet written.
  size_t waiting() const { return pending_.size() - start_; }
  // The bytes written so far.
  uint64_t written() const { return written_; }

 private:
  enum class Kind { regular, nonblocking, socket, guarded };
  // Writes some bytes without waiting: their count, or -1 with errno set.
  long write_some(std::string_view bytes) const;

  int fd_ = -1;
  bool owned_ = false;  // fd_ is this object's own descriptor
  Kind kind_ = Kind::regular;
  std::string pending_;
  size_t start_ = 0;  // the first byte of pending_ not yet written
  uint64_t written_ = 0;
};

}  // namespace tolvo::record
