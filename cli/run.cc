// "--run {address}": runs the driver of the device at one address until a stop
// is requested.
#include <unistd.h>

#include <cstdint>
#include <iostream>

#include "cli/commands.h"
#include "shared/address.h"
#include "shared/console.h"
#include "shared/device_list.h"

namespace tolvo {

void run_device(Core& core, std::vector<connected_device_info>& device_list, const char* address,
                const std::atomic<bool>& stop_requested) {
  const uint32_t target = parse_address(address);
  core.update_devices(&device_list);

  // Every match is reported; device_at() picks the one that runs.
  for (const connected_device_info& device : device_list) {
    if (device.address != target) continue;
    console::set_device(device.id, device.address, device.name);
    std::cout << "* Device found!" << std::endl;
  }
  const connected_device_info* found = device_at(device_list, target);
  const uint32_t id_to_run = found != nullptr ? found->id : 0;
  std::cout << "* Device to run:" << std::hex << id_to_run << ":" << std::endl;

  if (found == nullptr) {
    std::cout << "* Device not found, aborting" << std::endl;
    return;
  }
  auto* handler = new input::InputHandler();
  core.set_input_handler(handler);
  core.start(id_to_run, target);
  while (!stop_requested.load()) sleep(1);
  core.stop(id_to_run, target);
  console::clear_device();
  // The library may call the handler until stop returns; only then may it go.
  core.set_input_handler(nullptr);
  delete handler;
}

}  // namespace tolvo
