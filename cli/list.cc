// "--list": prints the devices that the library reports.
#include <iostream>

#include "cli/commands.h"

namespace tolvo {

void list_devices(Core& core, std::vector<connected_device_info>& device_list) {
  core.update_devices(&device_list);
  std::cout << "* Available devices:" << std::endl;
  // The base switch is left in place: the tool prints its numbers in hex throughout.
  for (const connected_device_info& device : device_list)
    std::cout << "\tdev: " << device.name << "\taddress: " << std::hex << device.address
              << "\tid: " << device.id << std::endl;
}

}  // namespace tolvo
