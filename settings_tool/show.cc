// "show [FILE] [--json]": the stored settings as --auto would hand them to the
// library, as a table to read or as one JSON document for a program.
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "settings/settings_file.h"
#include "settings_tool/commands.h"
#include "shared/format.h"
#include "shared/printable.h"

namespace tolvo::settings_tool {

namespace {

// The shortest text that reads back as the same float ("0.1", not the
// "0.10000000149011612" of the double that holds it).
std::string float_text(float value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

void print_table(const DeviceSettingsMap& table) {
  for (const auto& [id, entry] : table) {
    std::cout << "id " << hex(id) << ": " << printable(entry.name) << "\n  calibration:";
    for (float value : entry.calibration) std::cout << ' ' << float_text(value);
    std::cout << '\n';
    for (const auto& [name, value] : entry.params) {
      std::cout << "  param " << printable(name) << ": " << value << '\n';
    }
  }
  std::cout.flush();
}

void print_json(const DeviceSettingsMap& table) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& [id, entry] : table) {
    nlohmann::ordered_json calibration = nlohmann::ordered_json::array();
    // Through the float's own shortest text, so that the document shows the
    // number the file holds.
    for (float value : entry.calibration) calibration.push_back(std::stod(float_text(value)));
    nlohmann::ordered_json params = nlohmann::ordered_json::array();
    for (const auto& [name, value] : entry.params) {
      params.push_back({{"name", name}, {"value", value}});
    }
    devices.push_back(
        {{"id", id}, {"name", entry.name}, {"calibration", calibration}, {"params", params}});
  }
  const nlohmann::ordered_json document = {{"devices", devices}};
  // A name that is not UTF-8, which JSON cannot hold, shows U+FFFD for each
  // byte that is not.
  std::cout << document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
            << std::endl;
}

}  // namespace

int show(const Arguments& arguments) {
  DeviceSettingsMap table;
  const SettingsCheck found = check_settings(arguments.file_at(0), table);
  if (!found.loads()) {
    for (const SettingsCheck::Problem& problem : found.problems) {
      if (!problem.warning) std::cerr << problem.line << '\n';
    }
    std::cerr.flush();
    return kExitRefused;
  }
  if (arguments.has("--json")) {
    print_json(table);
  } else {
    print_table(table);
  }
  return 0;
}

}  // namespace tolvo::settings_tool
