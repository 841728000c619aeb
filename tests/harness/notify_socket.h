// A service manager's notification socket of the test's own, in place of
// systemd's NOTIFY_SOCKET.
#pragma once

#include <string>
#include <vector>

namespace tolvo::test {

// A datagram socket bound at `path`, as systemd's is; removed on destruction.
class NotifyListener {
 public:
  explicit NotifyListener(std::string path);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The messages that came since the last call, in the order sent.
  std::vector<std::string> received();

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace tolvo::test
