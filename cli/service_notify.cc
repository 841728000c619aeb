#include "cli/service_notify.h"

#include <systemd/sd-daemon.h>

#include "shared/format.h"
#include "shared/printable.h"

namespace tolvo {

const char kNoDeviceStatus[] = "No device connected";

ServiceNotifier::ServiceNotifier() {
  // libsystemd reads the service manager's WATCHDOG_USEC and WATCHDOG_PID;
  // 0 leaves them in the environment as they came.
  uint64_t interval_usec = 0;
  watchdog_enabled_ = sd_watchdog_enabled(0, &interval_usec) > 0;
}

void ServiceNotifier::ready() {
  if (ready_sent_) return;
  ready_sent_ = true;
  sd_notify(0, "READY=1");
}

void ServiceNotifier::status(const std::string& text) {
  // The manager reads one assignment per line, split at \n and \r: a line
  // break in a device's name would set WATCHDOG_USEC=, MAINPID= and the like.
  // It drops a status that is not UTF-8 or too long, and `systemctl status`
  // would show a terminal escape raw.
  const std::string line = printable_utf8(text, kStatusBytes);
  if (line == last_status_) return;
  last_status_ = line;
  sd_notify(0, ("STATUS=" + line).c_str());
}

void ServiceNotifier::stopping() {
  if (stopping_sent_) return;
  stopping_sent_ = true;
  last_status_ = "Stopping: saving the settings";
  sd_notify(0, ("STOPPING=1\nSTATUS=" + last_status_).c_str());
}

void ServiceNotifier::poll_done() {
  if (watchdog_enabled_) sd_notify(0, "WATCHDOG=1");
}

std::string running_status(const connected_device_info& device) {
  return device_status("Running ", device);
}

std::string device_status(std::string_view state, const connected_device_info& device) {
  return std::string(state) +
         device_line(printable_utf8(device.name, kStatusNameBytes), device.id, device.address);
}

}  // namespace tolvo
