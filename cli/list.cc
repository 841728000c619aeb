// "--list": prints the devices that the library reports.
#include <iostream>

#include "cli/commands.h"
#include "shared/console.h"
#include "shared/printable.h"

namespace tolvo {

void list_devices(Core& core, std::vector<connected_device_info>& device_list) {
  core.update_devices(&device_list);
  std::cout << "* Available devices:" << std::endl;
  // The base switch is left in place: the tool prints its numbers in hex throughout.
  for (const connected_device_info& device : device_list) {
    console::set_device(device.id, device.address, device.name);
    std::cout << "\tdev: " << printable(device.name) << "\taddress: " << std::hex << device.address
              << "\tid: " << device.id << std::endl;
  }
  console::clear_device();
}

}  // namespace tolvo
