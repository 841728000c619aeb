// The process-wide table of per-device-type settings.
#pragma once

#include "driver/tolvo.h"

namespace tolvo {

// Lives from before main until exit; used only by the main thread.
extern DeviceSettingsMap device_settings;

}  // namespace tolvo
