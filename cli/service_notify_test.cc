/*
 * Plays the service manager's side of the notification protocol and checks the exact datagrams
 * that a ServiceNotifier sends. The fixture binds a local socket and names it in the environment;
 * a test then drives a notifier and compares all that has queued up, in order. The watchdog
 * variables are read when a notifier is constructed, so a test sets them before that, and teardown
 * removes them for the next test.
 */
#include "cli/service_notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tolvo {
namespace {

// A service manager's notification socket in the test's own directory; the
// environment is what systemd hands a service with Type=notify.
class NotifySocket : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "notify." + std::to_string(getpid());
    // bind fails on a path that already exists, such as a socket left by a killed run with the
    // same process id.
    unlink(path_.c_str());
    // Non-blocking, so that received() ends on an empty queue instead of waiting forever.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less: the copy below adds no terminator, so one zero byte of the cleared address
    // must remain after the path.
    ASSERT_LT(path_.size(), sizeof address.sun_path);
    path_.copy(address.sun_path, path_.size());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    close(fd_);
    unlink(path_.c_str());
  }
  // Drains the queue. Each datagram becomes one string, so a message of two lines stays one
  // element.
  std::vector<std::string> received() {
    std::vector<std::string> messages;
    char buffer[4096];
    for (;;) {
      ssize_t size = recv(fd_, buffer, sizeof buffer, 0);
      if (size < 0) return messages;
      messages.emplace_back(buffer, static_cast<size_t>(size));
    }
  }

  std::string path_;
  int fd_ = -1;
};

// Eight calls give four messages: the repeats are dropped, and poll_done is silent because no
// watchdog was requested.
TEST_F(NotifySocket, ReadyOnceAndStatusOnlyWhenItChanges) {
  ServiceNotifier notifier;
  notifier.status(kNoDeviceStatus);
  notifier.ready();
  notifier.poll_done();
  notifier.status(kNoDeviceStatus);
  notifier.ready();
  connected_device_info device{0x0B8C000E, 0x1A, 0, 1, "Vekta board"};
  notifier.status(running_status(device));
  notifier.stopping();
  notifier.stopping();
  EXPECT_EQ(received(),
            (std::vector<std::string>{"STATUS=No device connected", "READY=1",
                                      "STATUS=Running Vekta board (id b8c000e, address 1a)",
                                      "STOPPING=1\nSTATUS=Stopping: saving the settings"}));
}

TEST_F(NotifySocket, StatusStaysOneAssignmentWhateverTheDeviceIsNamed) {
  // The name comes from the device: its line breaks must not reach the
  // manager as assignments of their own.
  ServiceNotifier notifier;
  // Holds both separators, \n and \r; each must come out as one blank within the single STATUS=
  // line.
  connected_device_info device{0x0B8C000E, 0x1A, 0, 1, "Evil\nWATCHDOG_USEC=1\rMAINPID=1"};
  notifier.status(running_status(device));
  EXPECT_EQ(received(),
            (std::vector<std::string>{
                "STATUS=Running Evil WATCHDOG_USEC=1 MAINPID=1 (id b8c000e, address 1a)"}));
}

TEST_F(NotifySocket, WatchdogFedAfterEachPollWhenTheManagerAsksForIt) {
  // Three seconds in microseconds. The notifier uses only whether a watchdog is enabled, not the
  // interval.
  setenv("WATCHDOG_USEC", "3000000", 1);
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  ServiceNotifier notifier;
  notifier.poll_done();
  notifier.poll_done();
  // Unlike a status, the same message is sent again on every call.
  EXPECT_EQ(received(), (std::vector<std::string>{"WATCHDOG=1", "WATCHDOG=1"}));
}

TEST_F(NotifySocket, NoWatchdogForAnotherProcess) {
  setenv("WATCHDOG_USEC", "3000000", 1);
  // With a process id other than the caller's, sd_watchdog_enabled returns 0, so the notifier
  // never feeds the watchdog.
  setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
  ServiceNotifier notifier;
  notifier.poll_done();
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace tolvo
