// Tells the service manager how the unattended run goes: when it is ready,
// what it runs, that it stops, and that the poll loop is still alive. Started
// without a notification socket (from a shell, by a test) every call does
// nothing, so the console output is the same under systemd and without it.
#pragma once

#include <string>

#include "driver/tolvo.h"

namespace tolvo {

class ServiceNotifier {
 public:
  ServiceNotifier();

  // Once the settings are with the library and the first poll is done.
  void ready();
  // The status line that `systemctl status` shows; sent only when it changes.
  void status(const std::string& text);
  // Once, from the moment a stop request is seen.
  void stopping();
  // After each poll: a library call that hangs leaves the watchdog unfed.
  void poll_done();

 private:
  bool watchdog_enabled_ = false;
  bool ready_sent_ = false;
  bool stopping_sent_ = false;
  std::string last_status_;
};

// The status lines: the device that runs, or that none is connected.
std::string running_status(const connected_device_info& device);
extern const char kNoDeviceStatus[];

}  // namespace tolvo
