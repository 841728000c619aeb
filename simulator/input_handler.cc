// The library's own InputHandler: it keeps the settings it is given and traces
// each call.
#include <optional>
#include <string>

#include "driver/tolvo.h"
#include "simulator/registry.h"
#include "simulator/trace.h"

namespace tolvo {
namespace sim {
namespace {

// Traces "violation WHAT while PAIR runs" when a device runs; call with the
// registry lock held.
void trace_if_running(const std::string& what) {
  std::optional<DevicePair> pair = running_pair();
  if (pair) trace("violation " + what + " while " + pair_0x(*pair) + " runs");
}

}  // namespace
}  // namespace sim

namespace input {

struct InputHandler::State {
  DeviceSettingsMap settings;  // guarded by the registry lock
};

InputHandler::InputHandler() : state_(new State) {
  sim::RegistryLock lock;
  sim::add_library_handler(this, &state_->settings);
}

InputHandler::~InputHandler() {
  {
    sim::RegistryLock lock;
    std::optional<sim::DevicePair> ran = sim::forget_handler(this);
    if (ran)
      sim::trace("violation ~InputHandler while registered and " + sim::pair_0x(*ran) + " runs");
    sim::remove_library_handler(this);
  }
  sim::trace("~InputHandler");
  delete state_;
}

// The library's handler takes the device's input into its driver; nothing of
// it is visible to the programs.
void InputHandler::on_input_event(input_event) {}
void InputHandler::hook_1() {}
void InputHandler::hook_2() {}
void InputHandler::hook_3() {}

void InputHandler::set_settings(DeviceSettingsMap settings) {
  sim::RegistryLock lock;
  sim::trace_if_running("set_settings");
  sim::trace("set_settings " + std::to_string(settings.size()));
  state_->settings = std::move(settings);
}

DeviceSettingsMap InputHandler::get_settings() {
  sim::RegistryLock lock;
  sim::trace_if_running("get_settings");
  sim::trace("get_settings " + std::to_string(state_->settings.size()));
  return state_->settings;
}

}  // namespace input
}  // namespace tolvo
