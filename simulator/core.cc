// Placeholder until the simulator lands.
#include "driver/tolvo.h"

namespace tolvo {
struct Core::State {};
Core::Core() : state_(nullptr) {}
Core::~Core() {}
int Core::init() { return 0; }
int Core::update_devices(std::vector<connected_device_info>* devices) {
  devices->clear();
  return 0;
}
int Core::set_input_handler(input::BaseInputHandler*) { return 0; }
int Core::start(unsigned, unsigned) { return 0; }
int Core::stop(unsigned, unsigned) { return 0; }
int Core::get_parameter(unsigned, const char*, unsigned*) { return 0; }
int Core::shutdown() { return 0; }

namespace input {
struct InputHandler::State {
  DeviceSettingsMap settings;
};
InputHandler::InputHandler() : state_(new State) {}
InputHandler::~InputHandler() { delete state_; }
void InputHandler::on_input_event(input_event) {}
void InputHandler::hook_1() {}
void InputHandler::hook_2() {}
void InputHandler::hook_3() {}
void InputHandler::set_settings(DeviceSettingsMap settings) { state_->settings = std::move(settings); }
DeviceSettingsMap InputHandler::get_settings() { return state_->settings; }
}  // namespace input
}  // namespace tolvo
