// What the Cores and the library's own InputHandlers must know of each other,
// under one lock.
//
// A delivery thread holds registry_mutex() while it calls a handler, so once
// set_input_handler, or the destructor of an InputHandler, has taken the lock
// and returned, the handler it replaced is never called again. The lock also
// guards the settings each InputHandler holds: the programs use them on the
// main thread while settings updates arrive on a delivery thread.
#pragma once

#include <mutex>
#include <string>

#include "driver/tolvo.h"

namespace tolvo::sim {

// One per live Core: its registered handler and the pair that runs, as the
// trace writes it ("0xb8c000e 0x1a"), or "" when none runs.
struct HandlerSlot {
  input::BaseInputHandler* handler = nullptr;
  std::string running;
};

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

// The pair that runs on any Core, or "".
std::string running_pair();

// Unregisters a handler about to be destroyed from every Core that holds it.
// Returns the pair that ran on such a Core, or "" when none ran.
std::string forget_handler(const input::BaseInputHandler* handler);

}  // namespace tolvo::sim
