// Placeholder until the command lands.
#include "cli/commands.h"
namespace tolvo {
int auto_mode(Core&, std::vector<connected_device_info>&, const std::atomic<bool>&, const std::string&) {
  return 0;
}
}  // namespace tolvo
