// "forget ID [FILE]": drops one device type's stored settings, so that the
// library starts that device from its own defaults at the next start.
#include "settings_tool/change.h"
#include "settings_tool/commands.h"
#include "shared/format.h"

namespace tolvo::settings_tool {

int forget(const Arguments& arguments) {
  const std::optional<uint32_t> id = read_id(arguments.operands[0]);
  if (!id) return usage_error("\"" + arguments.operands[0] + "\" is not a device id");
  const std::string& path = arguments.file_at(1);
  return change_settings(path, [&](DeviceSettingsMap& table) -> std::string {
    if (table.erase(*id) == 0) return path + " holds no device type " + hex(*id);
    return "";
  });
}

}  // namespace tolvo::settings_tool
