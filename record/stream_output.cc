#include "record/stream_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shared/atomic_file.h"

namespace tolvo::record {

StreamOutput::~StreamOutput() {
  if (owned_) close(fd_);
}

std::string StreamOutput::open(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return errno_failure("cannot write");
  if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return errno_failure("cannot write");
  }
  fd_ = fd;
  if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
    kind_ = Kind::regular;
  } else if (S_ISSOCK(status.st_mode)) {
    kind_ = Kind::socket;
  } else if ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) {
    kind_ = Kind::nonblocking;
  } else {
    // The same pipe or terminal through a description of this program's own.
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (own >= 0 && fstat(own, &opened) == 0 && opened.st_dev == status.st_dev &&
        opened.st_ino == status.st_ino) {
      fd_ = own;
      owned_ = true;
      kind_ = Kind::nonblocking;
    } else {
      // No /proc, or a FIFO whose reader has gone: each write waits for room
      // first and takes no more than a pipe always has then.
      if (own >= 0) close(own);
      kind_ = Kind::guarded;
    }
  }
  return "";
}

long StreamOutput::write_some(std::string_view bytes) const {
  switch (kind_) {
    case Kind::regular:
    case Kind::nonblocking:
      return write(fd_, bytes.data(), bytes.size());
    case Kind::socket:
      return send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Kind::guarded: {
      pollfd ready{fd_, POLLOUT, 0};
      if (poll(&ready, 1, 0) == 0) {
        errno = EAGAIN;
        return -1;
      }
      return write(fd_, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
    }
  }
  return -1;
}

std::string StreamOutput::flush() {
  while (waiting() > 0) {
    const long done = write_some(std::string_view(pending_).substr(start_));
    if (done < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return errno_failure("cannot write");
    }
    start_ += static_cast<size_t>(done);
    written_ += static_cast<uint64_t>(done);
  }
  // What is written is dropped once it is most of the buffer.
  if (start_ == pending_.size() || start_ > pending_.size() / 2) {
    pending_.erase(0, start_);
    start_ = 0;
  }
  return "";
}

void StreamOutput::wait_writable(std::chrono::steady_clock::time_point until) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  pollfd ready{fd_, POLLOUT, 0};
  poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0) + 1));
}

}  // namespace tolvo::record
