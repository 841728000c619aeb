#include "cli/service_notify.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/harness/notify_socket.h"

namespace tolvo {
namespace {

// A service manager's notification socket in the test's own directory; the
// environment is what systemd hands a service with Type=notify.
class NotifySocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.bound());
    setenv("NOTIFY_SOCKET", listener_.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }
  std::vector<std::string> received() { return listener_.received(); }

  test::NotifyListener listener_{::testing::TempDir() + "notify." + std::to_string(getpid())};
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

// The name comes from the device: its line breaks must not reach the
// manager as assignments of their own, its escapes not `systemctl status`,
// and a status that is not UTF-8 or too long would be dropped.
TEST_F(NotifySocket, StatusIsOneBoundedUtf8AssignmentWhateverTheDeviceIsNamed) {
  struct NameCase {
    std::string name;
    std::string shown;
  };
  const std::string ellipsis = "\xe2\x80\xa6";
  const NameCase cases[] = {
      {"Vekta board", "Vekta board"},
      {"Evil\nWATCHDOG_USEC=1\rMAINPID=1", "Evil\\x0aWATCHDOG_USEC=1\\x0dMAINPID=1"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"caf\xc3\xa9 \xff\xc3", "caf\xc3\xa9 \\xff\\xc3"},
      {std::string(size_t{5} * 1024, 'n'), std::string(kStatusNameBytes - 3, 'n') + ellipsis},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.shown);
    ServiceNotifier notifier;
    connected_device_info device{0x0B8C000E, 0x1A, 0, 1, c.name};
    notifier.status(running_status(device));
    EXPECT_EQ(received(), (std::vector<std::string>{"STATUS=Running " + c.shown +
                                                    " (id b8c000e, address 1a)"}));
  }
}

// What else the status may hold (a path, a reason) is bounded as a whole.
TEST_F(NotifySocket, LongStatusIsCutWithAMark) {
  ServiceNotifier notifier;
  notifier.status(std::string(3 * kStatusBytes, 'p'));
  EXPECT_EQ(received(), (std::vector<std::string>{"STATUS=" + std::string(kStatusBytes - 3, 'p') +
                                                  "\xe2\x80\xa6"}));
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
