// "--auto": hands the stored settings to the library's handler, keeps the first
// listed device running, follows it as it disappears and reappears, and on stop
// takes the settings back and rewrites the settings file.
#include <unistd.h>

#include <iostream>

#include "cli/commands.h"
#include "cli/service_notify.h"
#include "settings/device_settings.h"
#include "settings/settings_file.h"
#include "shared/console.h"
#include "shared/device_list.h"
#include "shared/file_identity.h"
#include "shared/printable.h"
#include "shared/replace_lock.h"

namespace tolvo {

namespace {

// What one supervision pass found for the started pair.
enum class Presence { present, disconnected, missing };

// Prints a settings error, if any.
void report_settings_error(const std::string& error) {
  if (!error.empty()) std::cerr << error << std::endl;
}

// A settings line without its "* ", for the status text.
std::string without_marker(const std::string& line) {
  return line.starts_with("* ") ? line.substr(2) : line;
}

// A line that says how the run ends is the service's status too, which a
// unit that failed keeps.
void report_end(const std::string& line, ServiceNotifier& notifier) {
  report_settings_error(line);
  if (!line.empty()) notifier.status(without_marker(line));
}

Presence find_started(const std::vector<connected_device_info>& device_list, uint32_t id,
                      uint32_t address) {
  const std::optional<uint32_t> status = pair_status(device_list, id, address);
  if (!status) return Presence::missing;
  return *status == 0 ? Presence::disconnected : Presence::present;
}

// Polls the started pair once a second until it is gone, disconnected or a
// stop is requested. A stop leaves at once, without a message or a sleep.
void supervise(Core& core, std::vector<connected_device_info>& device_list,
               const std::atomic<bool>& stop_requested, const connected_device_info& started,
               ServiceNotifier& notifier) {
  for (;;) {
    if (stop_requested) return;
    core.update_devices(&device_list);
    notifier.poll_done();
    Presence presence = find_started(device_list, started.id, started.address);
    if (presence == Presence::disconnected) {
      std::cout << "* Disconnected!" << std::endl;
      notifier.status(device_status("Disconnected: ", started));
    }
    if (presence == Presence::missing) {
      std::cout << "* Device no longer connected" << std::endl;
      notifier.status(device_status("No longer connected: ", started));
    }
    sleep(1);
    if (presence != Presence::present) return;
  }
}

}  // namespace

int auto_mode(Core& core, std::vector<connected_device_info>& device_list,
              const std::atomic<bool>& stop_requested, const std::string& settings_path) {
  ServiceNotifier notifier;
  // Held from before the load until the save is done: a second run on the same
  // file would load what this one is about to replace and later overwrite it.
  ReplaceLock lock;
  const Locked locked = lock.take(settings_path);
  const std::string lock_line = "* Error locking settings file " + settings_path + ": ";
  if (locked.status == LockStatus::in_use) {
    report_end(lock_line + locked.message, notifier);
    return kExitNotLocked;
  }
  // A place where nothing can be saved costs the run its save, not its devices.
  if (locked.status == LockStatus::unusable) report_settings_error(lock_line + locked.message);

  // Taken before the load, with the bytes: a file that holds other bytes at
  // the save counts as changed, even when the load already read the change.
  const FileIdentity loaded = identify_file(settings_path);
  const std::string load_error = load_settings(settings_path);
  report_settings_error(load_error);
  // What the run starts from: a copy beside a kept file is worth writing only
  // when the run changed it.
  const DeviceSettingsMap loaded_table = device_settings;
  // Said from the start, under systemd: this run's settings will not reach
  // the file.
  const std::string status_note =
      settings_load_failed ? "; settings file rejected: " + without_marker(load_error) : "";

  auto* handler = new input::InputHandler();
  core.set_input_handler(handler);
  handler->set_settings(device_settings);

  while (!stop_requested) {
    core.update_devices(&device_list);
    notifier.poll_done();
    notifier.status((device_list.empty() ? kNoDeviceStatus : running_status(device_list.front())) +
                    status_note);
    notifier.ready();
    if (!device_list.empty()) {
      // Copied: the list is refilled while the device runs.
      const connected_device_info started = device_list.front();
      console::set_device(started.id, started.address, started.name);
      std::cout << "* Connecting to " << printable(started.name) << std::endl;
      core.start(started.id, started.address);
      supervise(core, device_list, stop_requested, started, notifier);
      if (stop_requested) notifier.stopping();
      core.stop(started.id, started.address);
      console::clear_device();
    }
    sleep(1);
  }

  notifier.stopping();
  device_settings = handler->get_settings();
  int status = 0;
  if (locked.status != LockStatus::held) {
    report_end("* Error saving settings file " + settings_path + ": " + locked.message, notifier);
    status = kExitNotSaved;
  } else if (!settings_load_failed || !device_settings.empty()) {
    // A file that failed to load is never rewritten; what the run learnt goes
    // beside it, unless it learnt nothing.
    const SettingsSaved saved = settings_load_failed
                                    ? save_settings_beside(settings_path, std::cout, &loaded)
                                    : save_settings(settings_path, std::cout, &loaded,
                                                    !same_settings(device_settings, loaded_table));
    report_end(saved.line, notifier);
    if (saved.status == ReplaceStatus::not_replaced) status = kExitNotSaved;
    if (saved.status == ReplaceStatus::replaced_not_durable) status = kExitNotDurable;
    if (saved.status == ReplaceStatus::kept_changed) status = kExitKeptChanged;
  }
  lock.release();
  // The library calls no handler after the last stop, so it stays registered
  // until the core shuts down.
  delete handler;
  return status;
}

}  // namespace tolvo
