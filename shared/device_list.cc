#include "shared/device_list.h"

namespace tolvo {

const connected_device_info* device_at(const std::vector<connected_device_info>& devices,
                                       uint32_t address) {
  const connected_device_info* found = nullptr;
  for (const connected_device_info& device : devices)
    if (device.address == address) found = &device;
  return found;
}

std::optional<uint32_t> pair_status(const std::vector<connected_device_info>& devices, uint32_t id,
                                    uint32_t address) {
  std::optional<uint32_t> status;
  for (const connected_device_info& device : devices) {
    if (device.id != id || device.address != address) continue;
    if (device.status == 0) return 0u;
    status = device.status;
  }
  return status;
}

}  // namespace tolvo
