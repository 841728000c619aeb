// Tells the service manager how the unattended run goes: when it is ready,
// what it runs, that it stops, and that the poll loop is still alive. Started
// without a notification socket (from a shell, by a test) every call does
// nothing, so the console output is the same under systemd and without it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "driver/tolvo.h"

namespace tolvo {

class ServiceNotifier {
 public:
  ServiceNotifier();

  // Once the settings are with the library and the first poll is done.
  void ready();
  // The status line that `systemctl status` shows; sent only when it
  // changes. Control characters and what is not UTF-8 are escaped (\xHH).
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
// `state` and the device: its name, id and address. The name is cut at
// kStatusNameBytes.
std::string device_status(std::string_view state, const connected_device_info& device);

// The service manager takes a status of valid UTF-8 of a few kilobytes: a
// device's name is cut at this many bytes, and the whole status at
// kStatusBytes, each cut ending in "…".
constexpr size_t kStatusNameBytes = 256;
constexpr size_t kStatusBytes = 1024;

}  // namespace tolvo
