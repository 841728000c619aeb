// The changes a calibration makes to the settings of the library's own input
// handler while a device runs.
#pragma once

#include "driver/tolvo.h"
#include "simulator/scenario.h"

namespace tolvo::sim {

// Name and calibration replace the entry's, params are set one by one; an
// absent entry is created first, with the update's id.
void apply_settings_update(const SettingsUpdate& update, DeviceSettingsMap* settings);

}  // namespace tolvo::sim
