/*
 * Merges one scripted update into the settings map: fields the update leaves unset keep their
 * values, and params it does not name stay.
 */
#include "simulator/settings_update.h"

namespace tolvo::sim {

void apply_settings_update(const SettingsUpdate& update, DeviceSettingsMap* settings) {
  auto [entry, created] = settings->try_emplace(update.id);
  if (created) entry->second.id = update.id;
  if (update.name) entry->second.name = *update.name;
  if (update.calibration) entry->second.calibration = *update.calibration;
  for (const auto& [name, value] : update.params) entry->second.params[name] = value;
}

}  // namespace tolvo::sim
