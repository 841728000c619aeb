// What the Cores and the library's own InputHandlers must know of each other,
// under one lock, since handlers are called and replaced on different threads.
#pragma once

#include <mutex>
#include <optional>

#include "driver/tolvo.h"
#include "simulator/trace.h"

namespace tolvo::sim {

// One per live Core: its registered handler and the pair that runs on it.
struct HandlerSlot {
  input::BaseInputHandler* handler = nullptr;
  std::optional<DevicePair> running;  // empty while none runs
};

// Held by a delivery thread while it calls a handler, so that a handler
// replaced or destroyed is never called again; it also guards the settings of
// each InputHandler, which settings updates change on a delivery thread.
std::mutex& registry_mutex();

// Takes registry_mutex(), unless this thread holds it already because it is
// inside a handler call: a handler that calls back into the library then
// neither deadlocks nor races.
class RegistryLock {
 public:
  RegistryLock();
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  bool owned_;
};

// Marks this thread, which holds the lock, as inside a handler call.
class HandlerCall {
 public:
  HandlerCall();
  ~HandlerCall();
  HandlerCall(const HandlerCall&) = delete;
  HandlerCall& operator=(const HandlerCall&) = delete;
};

bool inside_handler_call();

// The rest are called with the registry lock held.
void add_slot(HandlerSlot* slot);
void remove_slot(HandlerSlot* slot);

void add_library_handler(const input::BaseInputHandler* handler, DeviceSettingsMap* settings);
void remove_library_handler(const input::BaseInputHandler* handler);
// The settings of a live library InputHandler; null for any other handler.
DeviceSettingsMap* library_settings(const input::BaseInputHandler* handler);

// The pair that runs on any Core, if one runs.
std::optional<DevicePair> running_pair();

// Unregisters a handler about to be destroyed from every Core that holds it.
// Returns the pair that ran on such a Core, if one ran.
std::optional<DevicePair> forget_handler(const input::BaseInputHandler* handler);

}  // namespace tolvo::sim
