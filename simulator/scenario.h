// What the simulated library pretends is connected: devices, their presence
// over time, their parameters and input, and the settings changes that the
// library's own handler makes while a device runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/tolvo.h"

namespace tolvo::sim {

// From `at_us` after init on, the device is listed with `status`, or not at
// all when `absent`. The scenario writes these times in milliseconds, which
// may be fractional; they are kept to the microsecond.
struct PresenceStep {
  int64_t at_us = 0;
  bool absent = false;
  uint32_t status = 1;
};

struct ScriptedEvent {
  int64_t after_us = 0;  // from the device's start
  input_event event{};
};

struct Motion {
  uint32_t count = 0;        // pointer events; 0: until stop
  uint32_t interval_us = 0;  // from one pointer event to the next; 0: as fast as taken
};

using ParamList = std::vector<std::pair<std::string, uint32_t>>;

struct Device {
  uint32_t id = 0;
  uint32_t address = 0;
  std::string name;
  std::vector<PresenceStep> presence;  // empty: listed with status 1 from init on
  ParamList params;
  std::vector<ScriptedEvent> events;
  std::optional<Motion> motion;
};

struct SettingsUpdate {
  int64_t after_us = 0;  // from each start of a device with this id
  uint32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::array<float, 8>> calibration;
  ParamList params;
};

struct Scenario {
  int64_t init_delay_ms = 0;
  int64_t update_devices_delay_ms = 0;
  std::vector<Device> devices;
  std::vector<SettingsUpdate> settings_updates;
};

// Reads a scenario file into `scenario` (scenario_reader.cc). Returns "" or
// one line naming the file and what is wrong with it; `scenario` is then
// unchanged.
[[nodiscard]] std::string load_scenario(const std::string& path, Scenario& scenario);

// The scenario used when none is named: two devices streaming until stopped
// (demo_scenario.cc).
Scenario demo_scenario();

// The devices listed `since_init_us` after init, in scenario order.
std::vector<connected_device_info> devices_at(const Scenario& scenario, int64_t since_init_us);

// The first device of the scenario with this pair, or null.
const Device* find_device(const Scenario& scenario, uint32_t id, uint32_t address);

// The value of parameter `name` of device type `id`: the first device of
// that id that lists it.
std::optional<uint32_t> find_parameter(const Scenario& scenario, uint32_t id,
                                       const std::string& name);

}  // namespace tolvo::sim
