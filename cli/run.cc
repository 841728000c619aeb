// Placeholder until the command lands.
#include "cli/commands.h"
namespace tolvo {
void run_device(Core&, std::vector<connected_device_info>&, const char*, const std::atomic<bool>&) {}
}
