/*
 * Answers lookups by scanning the scenario's devices in order, changing nothing.
 */
#include "simulator/scenario.h"

namespace tolvo::sim {

std::vector<connected_device_info> devices_at(const Scenario& scenario, int64_t since_init_us) {
  std::vector<connected_device_info> listed;
  for (const Device& device : scenario.devices) {
    // A device with steps stays unlisted until its first one is reached.
    bool present = device.presence.empty();
    uint32_t status = 1;
    for (const PresenceStep& step : device.presence) {
      // Relies on ascending at_us: the last step reached wins. With absent at 0 and present at
      // 500, time 499 omits the device and 500 lists it.
      if (step.at_us > since_init_us) break;
      present = !step.absent;
      status = step.status;
    }
    if (present) listed.push_back({device.id, device.address, 0, status, device.name});
  }
  return listed;
}

// The result points into scenario.devices, so it must not outlive that vector's elements.
const Device* find_device(const Scenario& scenario, uint32_t id, uint32_t address) {
  for (const Device& device : scenario.devices)
    if (device.id == id && device.address == address) return &device;
  return nullptr;
}

std::optional<uint32_t> find_parameter(const Scenario& scenario, uint32_t id,
                                       const std::string& name) {
  for (const Device& device : scenario.devices) {
    if (device.id != id) continue;
    for (const auto& [param_name, value] : device.params)
      if (param_name == name) return value;
  }
  return std::nullopt;
}

}  // namespace tolvo::sim
