// "set ID NAME VALUE [FILE]": stores one parameter of a device type, which
// the library is handed at the next start.
#include "settings_tool/change.h"
#include "settings_tool/commands.h"
#include "shared/format.h"

namespace tolvo::settings_tool {

int set(const Arguments& arguments) {
  const std::optional<uint32_t> id = read_id(arguments.operands[0]);
  if (!id) return usage_error("\"" + arguments.operands[0] + "\" is not a device id");
  const std::string& name = arguments.operands[1];
  const std::optional<uint32_t> value = read_value(arguments.operands[2]);
  if (!value) {
    return usage_error("\"" + arguments.operands[2] +
                       "\" is not a value from 0 to 4294967295 (decimal, or hexadecimal after 0x)");
  }
  const std::string& path = arguments.file_at(3);
  return change_settings(path, [&](DeviceSettingsMap& table) -> std::string {
    auto entry = table.find(*id);
    if (entry == table.end()) return path + " holds no device type " + hex(*id);
    entry->second.params.insert_or_assign(name, *value);
    return "";
  });
}

}  // namespace tolvo::settings_tool
