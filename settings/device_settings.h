// The process-wide table of per-device-type settings.
#pragma once

#include "driver/tolvo.h"

namespace tolvo {

// Lives from before main until exit; used only by the main thread.
extern DeviceSettingsMap device_settings;

// Whether two tables hold the same settings, bit for bit.
bool same_settings(const DeviceSettingsMap& a, const DeviceSettingsMap& b);

}  // namespace tolvo
