#include "settings/device_settings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace tolvo {

DeviceSettingsMap device_settings;

bool same_settings(const DeviceSettingsMap& a, const DeviceSettingsMap& b) {
  // The calibration's bits: a NaN is the NaN it was, and -0.0 is not 0.0.
  using CalibrationBits = std::array<uint32_t, 8>;
  auto same_entry = [](const auto& x, const auto& y) {
    return x.first == y.first && x.second.name == y.second.name && x.second.id == y.second.id &&
           std::bit_cast<CalibrationBits>(x.second.calibration) ==
               std::bit_cast<CalibrationBits>(y.second.calibration) &&
           x.second.params == y.second.params;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_entry);
}

}  // namespace tolvo
