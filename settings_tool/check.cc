// "check [FILE] [--strict]": whether --auto would load the file as it is,
// with every problem found on the way, for an administrator before a restart
// and for configuration management before it puts a file in place.
#include <iostream>

#include "settings/settings_file.h"
#include "settings_tool/commands.h"

namespace tolvo::settings_tool {

int check(const Arguments& arguments) {
  DeviceSettingsMap table;
  const SettingsCheck found = check_settings(arguments.file_at(0), table);
  bool warned = false;
  for (const SettingsCheck::Problem& problem : found.problems) {
    std::cerr << problem.line << '\n';
    warned = warned || problem.warning;
  }
  std::cerr.flush();
  if (!found.loads()) return kExitRefused;
  return warned && arguments.has("--strict") ? kExitRefused : 0;
}

}  // namespace tolvo::settings_tool
