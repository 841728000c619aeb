// What forget and set share: a change of the stored settings made as --auto
// saves them.
#pragma once

#include <functional>
#include <string>

#include "driver/tolvo.h"

namespace tolvo::settings_tool {

// Takes --auto's lock on the file at `path`, loads it as --auto does, applies
// `edit` to the table and saves it through --auto's save. `edit` returns ""
// or why it cannot be made, which leaves the file untouched. Returns the exit
// status, having printed what went wrong.
int change_settings(const std::string& path,
                    const std::function<std::string(DeviceSettingsMap&)>& edit);

}  // namespace tolvo::settings_tool
