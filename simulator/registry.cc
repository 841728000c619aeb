/*
 * Holds the process-wide tables that link Cores to handlers and library handlers to their
 * settings, as bare pointers it does not own. One mutex guards them, and a per-thread flag lets
 * code running inside a handler call pass through without locking again.
 */
#include "simulator/registry.h"

#include <algorithm>
#include <map>
#include <vector>

namespace tolvo::sim {
namespace {

std::vector<HandlerSlot*>& slots() {
  static std::vector<HandlerSlot*> all;
  return all;
}

std::map<const input::BaseInputHandler*, DeviceSettingsMap*>& library_handlers() {
  static std::map<const input::BaseInputHandler*, DeviceSettingsMap*> all;
  return all;
}

thread_local bool calling_handler = false;

}  // namespace

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The choice is kept in owned_, so the destructor unlocks only what this object locked.
RegistryLock::RegistryLock() : owned_(!calling_handler) {
  if (owned_) registry_mutex().lock();
}

RegistryLock::~RegistryLock() {
  if (owned_) registry_mutex().unlock();
}

HandlerCall::HandlerCall() { calling_handler = true; }

// Clears the flag rather than restoring an earlier value, so these objects must not nest on one
// thread.
HandlerCall::~HandlerCall() { calling_handler = false; }

bool inside_handler_call() { return calling_handler; }

void add_slot(HandlerSlot* slot) { slots().push_back(slot); }

void remove_slot(HandlerSlot* slot) { std::erase(slots(), slot); }

void add_library_handler(const input::BaseInputHandler* handler, DeviceSettingsMap* settings) {
  library_handlers()[handler] = settings;
}

void remove_library_handler(const input::BaseInputHandler* handler) {
  library_handlers().erase(handler);
}

DeviceSettingsMap* library_settings(const input::BaseInputHandler* handler) {
  auto found = library_handlers().find(handler);
  return found == library_handlers().end() ? nullptr : found->second;
}

std::optional<DevicePair> running_pair() {
  for (HandlerSlot* slot : slots())
    if (slot->running) return slot->running;
  return std::nullopt;
}

std::optional<DevicePair> forget_handler(const input::BaseInputHandler* handler) {
  std::optional<DevicePair> ran;
  for (HandlerSlot* slot : slots()) {
    // The loop goes on after a match, since several slots may hold the handler; the pair returned
    // is the first found running.
    if (slot->handler != handler) continue;
    slot->handler = nullptr;
    if (!ran) ran = slot->running;
  }
  return ran;
}

}  // namespace tolvo::sim
