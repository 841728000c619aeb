// The driver library's interface: exactly the classes and records libtolvo
// defines, so that it can be checked against the maker's header line by line.
// The project's own names for their values are in driver/events.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tolvo {

struct connected_device_info {
  uint32_t id;
  uint32_t address;
  uint32_t reserved;  // never read by the programs
  uint32_t status;    // 0: listed, but no longer connected
  std::string name;
};

// Pointer payload: the position as fractions of the surface.
struct pointer_payload {
  float x;
  float y;
  uint32_t unused;
};

// Data payload: value_a and value_b hold signed 32-bit integers for kinds 1
// and 3 and the bits of 32-bit floats for kind 2.
struct data_payload {
  uint32_t kind;
  int32_t value_a;
  int32_t value_b;
};

struct input_event {
  uint8_t header[8];  // not read
  uint32_t type;      // 0 pointer, 1 key, 2 status, 3 data, or another
  union {
    pointer_payload pointer;
    data_payload data;
  };
};

static_assert(sizeof(float) == 4, "events carry 32-bit floats");
static_assert(offsetof(input_event, type) == 8);
static_assert(offsetof(input_event, pointer) + offsetof(pointer_payload, x) == 12);
static_assert(offsetof(input_event, pointer) + offsetof(pointer_payload, y) == 16);
static_assert(offsetof(input_event, data) + offsetof(data_payload, kind) == 12);
static_assert(offsetof(input_event, data) + offsetof(data_payload, value_a) == 16);
static_assert(offsetof(input_event, data) + offsetof(data_payload, value_b) == 20);
static_assert(sizeof(input_event) == 24);

namespace input {

// The stored settings of one device type.
struct DeviceSettingsEntry {
  std::string name = "Unknown";
  uint32_t id = 0;
  std::array<float, 8> calibration{};
  std::map<std::string, uint32_t> params;
};

// Base of every input handler. The library calls on_input_event for each event
// of the running device; the programs call none of these themselves. There is
// deliberately no virtual destructor: handlers are deleted through their own
// (final) type.
class BaseInputHandler {
 public:
  virtual void on_input_event(input_event event) = 0;
  virtual void hook_1() = 0;
  virtual void hook_2() = 0;
  virtual void hook_3() = 0;

 protected:
  BaseInputHandler() = default;
  ~BaseInputHandler() = default;
  BaseInputHandler(const BaseInputHandler&) = default;
  BaseInputHandler& operator=(const BaseInputHandler&) = default;
};

}  // namespace input

using DeviceSettingsMap = std::map<uint32_t, input::DeviceSettingsEntry>;

namespace input {

// The library's own handler: it holds the per-device settings while devices run.
class InputHandler final : public BaseInputHandler {
 public:
  InputHandler();
  ~InputHandler();
  InputHandler(const InputHandler&) = delete;
  InputHandler& operator=(const InputHandler&) = delete;

  void on_input_event(input_event event) override;
  void hook_1() override;
  void hook_2() override;
  void hook_3() override;

  void set_settings(DeviceSettingsMap settings);
  DeviceSettingsMap get_settings();

 private:
  struct State;
  State* state_;
};

}  // namespace input

// One per process: finds devices, starts and stops their drivers and hands
// their input to the registered handler.
class Core {
 public:
  Core();
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  int init();
  int update_devices(std::vector<connected_device_info>* devices);
  int set_input_handler(input::BaseInputHandler* handler);
  int start(unsigned id, unsigned address);
  int stop(unsigned id, unsigned address);
  int get_parameter(unsigned id, const char* name, unsigned* value);
  int shutdown();

 private:
  struct State;
  State* state_;
};

}  // namespace tolvo
