/*
 * Collects the datagrams a program sends to its service manager; a failed socket or bind shows
 * only in bound(), so test that before received().
 */
#include "tests/harness/notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvo::test {

NotifyListener::NotifyListener(std::string path) : path_(std::move(path)) {
  unlink(path_.c_str());
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path_.copy(address.sun_path, sizeof address.sun_path - 1);
  // The size test rejects a path that the copy above cut short.
  bound_ = fd_ >= 0 && path_.size() < sizeof address.sun_path &&
           bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

NotifyListener::~NotifyListener() {
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

std::vector<std::string> NotifyListener::received() {
  std::vector<std::string> messages;
  std::vector<char> buffer(16384);
  for (;;) {
    const ssize_t size = recv(fd_, buffer.data(), buffer.size(), 0);
    // An empty queue ends the loop here, as the socket does not block.
    if (size < 0) return messages;
    messages.emplace_back(buffer.data(), static_cast<size_t>(size));
  }
}

}  // namespace tolvo::test
