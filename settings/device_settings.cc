/*
 * Defines the one settings table that loads fill and saves read.
 */
#include "settings/device_settings.h"

namespace tolvo {
DeviceSettingsMap device_settings;
}
