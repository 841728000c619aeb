#include "settings/device_settings.h"

#include <algorithm>
#include <cstring>

namespace tolvo {

DeviceSettingsMap device_settings;

bool same_settings(const DeviceSettingsMap& a, const DeviceSettingsMap& b) {
  auto same_entry = [](const auto& x, const auto& y) {
    // The calibration's bits: a NaN is the NaN it was, and -0.0 is not 0.0.
    return x.first == y.first && x.second.name == y.second.name && x.second.id == y.second.id &&
           std::memcmp(x.second.calibration.data(), y.second.calibration.data(),
                       sizeof x.second.calibration) == 0 &&
           x.second.params == y.second.params;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_entry);
}

}  // namespace tolvo
