#include "settings_tool/change.h"

#include <iostream>
#include <sstream>

#include "settings/device_settings.h"
#include "settings/settings_file.h"
#include "settings_tool/commands.h"
#include "shared/file_identity.h"
#include "shared/printable.h"
#include "shared/replace_lock.h"

namespace tolvo::settings_tool {

int change_settings(const std::string& path,
                    const std::function<std::string(DeviceSettingsMap&)>& edit) {
  // Looked at before the lock, which would create a missing directory.
  if (identify_file(path).state == FileIdentity::State::missing) {
    report(path + ": No such file or directory");
    return kExitRefused;
  }
  // Held until the save is done, as --auto holds it: a run that started
  // meanwhile would overwrite the change at its stop.
  ReplaceLock lock;
  const Locked locked = lock.take(path);
  if (locked.status == LockStatus::in_use) {
    report(path + " is " + locked.message + " (stop the service first)");
    return kExitInUse;
  }
  if (locked.status != LockStatus::held) {
    report(locked.message);
    return kExitRefused;
  }
  // As --auto takes it: a file changed after this look counts as changed.
  const FileIdentity loaded = identify_file(path);
  DeviceSettingsMap table;
  const SettingsCheck found = check_settings(path, table);
  if (!found.loads()) {
    for (const SettingsCheck::Problem& problem : found.problems) {
      if (!problem.warning) std::cerr << problem.line << '\n';
    }
    std::cerr.flush();
    return kExitRefused;
  }
  if (std::string why = edit(table); !why.empty()) {
    report(why);
    return kExitRefused;
  }

  device_settings = std::move(table);
  // The save's echo of each parameter is --auto's output, not this command's.
  std::ostringstream echo;
  const SettingsSaved saved = save_settings(path, echo, &loaded);
  if (!saved.line.empty()) std::cerr << printable(saved.line) << std::endl;
  switch (saved.status) {
    case ReplaceStatus::replaced:
      return 0;
    case ReplaceStatus::replaced_not_durable:
      return kExitNotDurable;
    case ReplaceStatus::kept_changed:
    case ReplaceStatus::kept_changed_no_copy:
      return kExitKeptChanged;
    case ReplaceStatus::not_replaced:
      break;
  }
  return kExitRefused;
}

}  // namespace tolvo::settings_tool
