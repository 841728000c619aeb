// Placeholder until the command lands.
#include "cli/commands.h"
namespace tolvo {
void list_devices(Core&, std::vector<connected_device_info>&) {}
}
