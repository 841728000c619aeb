#include "settings/settings_file.h"

#include <stdio.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <libconfig.h++>
#include <memory>

#include "settings/atomic_file.h"
#include "settings/config_file.h"
#include "settings/device_settings.h"

namespace tolvo {

bool settings_load_failed = false;

namespace {

using libconfig::Setting;

const char kVersion[] = "2.0";
const char kDevicesPath[] = "tolvo.devices";

std::string element_path(const std::string& list_path, int index) {
  return list_path + ".[" + std::to_string(index) + "]";
}

std::string member_path(const std::string& group_path, const char* name) {
  return group_path + "." + name;
}

// The member `name` of `group`, or nullptr when the group has none.
const Setting* find_member(const Setting& group, const char* name) {
  try {
    return &group[name];
  } catch (const libconfig::SettingNotFoundException&) {
    return nullptr;
  }
}

// A list of groups or of scalars: libconfig's list, or an array of scalars.
bool is_sequence(const Setting& setting) { return setting.isList() || setting.isArray(); }

// The fault of a file that parsed but is not a valid settings file.
std::string fault(const std::string& path, const std::string& what) { return path + " " + what; }

void print_line(std::ostream& out, const std::string& line) {
  out << line << '\n';
  out.flush();
}

// Reads the "params" list of one device into `entry`, echoing each parameter.
std::string read_params(const Setting& params, const std::string& params_path,
                        input::DeviceSettingsEntry& entry, std::ostream& out) {
  int count = params.getLength();
  print_line(out, "params: " + std::to_string(count));
  for (int index = 0; index < count; ++index) {
    const Setting& param = params[index];
    if (!param.isGroup()) return fault(element_path(params_path, index), "is not a group");
    std::string name;
    param.lookupValue("name", name);
    const Setting* value_setting = find_member(param, "value");
    if (value_setting == nullptr) {
      return fault(member_path(element_path(params_path, index), "value"), "is missing");
    }
    uint32_t value = 0;
    std::string what = read_u32(*value_setting, value);
    if (!what.empty()) return fault(member_path(element_path(params_path, index), "value"), what);
    print_line(out, "* " + name + ":" + std::to_string(value));
    entry.params.insert_or_assign(std::move(name), value);
  }
  return "";
}

// Reads one device group into the table, echoing its name and parameters.
std::string read_device(const Setting& device, const std::string& device_path, std::ostream& out) {
  if (!device.isGroup()) return fault(device_path, "is not a group");
  std::string name;
  device.lookupValue("name", name);

  const Setting* id_setting = find_member(device, "id");
  if (id_setting == nullptr) return fault(member_path(device_path, "id"), "is missing");
  uint32_t id = 0;
  std::string what = read_u32(*id_setting, id);
  if (!what.empty()) return fault(member_path(device_path, "id"), what);

  const Setting* calibration = find_member(device, "calibration");
  if (calibration == nullptr) return fault(member_path(device_path, "calibration"), "is missing");
  if (!is_sequence(*calibration)) {
    return fault(member_path(device_path, "calibration"), "is not an array");
  }
  const Setting* params = find_member(device, "params");
  if (params == nullptr) return fault(member_path(device_path, "params"), "is missing");
  if (!is_sequence(*params)) return fault(member_path(device_path, "params"), "is not a list");

  input::DeviceSettingsEntry& entry = device_settings[id];
  entry.id = id;
  entry.name = name;
  int calibration_length = calibration->getLength();
  for (int index = 0; index < static_cast<int>(entry.calibration.size()); ++index) {
    if (index >= calibration_length) {
      return fault(element_path(member_path(device_path, "calibration"), index), "is missing");
    }
    what = read_float((*calibration)[index], entry.calibration[index]);
    if (!what.empty()) {
      return fault(element_path(member_path(device_path, "calibration"), index), what);
    }
  }
  print_line(out, "name:" + name);
  return read_params(*params, member_path(device_path, "params"), entry, out);
}

// Walks a parsed file into the table; returns the first fault, or "".
std::string read_settings(const libconfig::Config& config, std::ostream& out) {
  const Setting& root = config.getRoot();
  const Setting* version = find_member(root, "version");
  if (version == nullptr) return fault("version", "is missing");
  if (version->getType() != Setting::TypeString) return fault("version", "is not a string");
  const char* version_text = *version;
  if (std::strcmp(version_text, kVersion) != 0) {
    print_line(out, std::string("Warning: Unknown format version: ") + version_text);
  }

  const Setting* tolvo = find_member(root, "tolvo");
  if (tolvo == nullptr) return fault("tolvo", "is missing");
  if (!tolvo->isGroup()) return fault("tolvo", "is not a group");
  const Setting* devices = find_member(*tolvo, "devices");
  if (devices == nullptr) return fault(kDevicesPath, "is missing");
  if (!is_sequence(*devices)) return fault(kDevicesPath, "is not a list");

  int count = devices->getLength();
  for (int index = 0; index < count; ++index) {
    std::string error = read_device((*devices)[index], element_path(kDevicesPath, index), out);
    if (!error.empty()) return error;
  }
  return "";
}

// A file that cannot be used is never rewritten, and nothing of it is kept.
std::string load_failed(const std::string& line) {
  device_settings.clear();
  settings_load_failed = true;
  return line;
}

const std::string kReadError = "* Error reading settings file ";

std::string read_error(const std::string& path, const std::string& why) {
  return kReadError + path + ": " + why;
}

// Renders the table as libconfig text, echoing each parameter on `out`.
// Returns "" or what is wrong with the table.
std::string render_settings(std::string& text, std::ostream& out) {
  libconfig::Config config;
  Setting& root = config.getRoot();
  root.add("version", Setting::TypeString) = kVersion;
  Setting& devices = root.add("tolvo", Setting::TypeGroup).add("devices", Setting::TypeList);
  int device_index = 0;
  for (const auto& [id, entry] : device_settings) {
    Setting& device = devices.add(Setting::TypeGroup);
    Setting& id_setting = device.add("id", Setting::TypeInt);
    id_setting.setFormat(Setting::FormatHex);
    // The key, not entry.id: the key is what the table is ordered and found by.
    id_setting = static_cast<int>(id);
    // libconfig keeps a string as a C string and would cut it at a NUL byte;
    // two parameter names that differ only after it would merge into one.
    std::string device_path = element_path(kDevicesPath, device_index);
    if (entry.name.find('\0') != std::string::npos) {
      return fault(member_path(device_path, "name"), "holds a NUL byte");
    }
    device.add("name", Setting::TypeString) = entry.name;
    Setting& calibration = device.add("calibration", Setting::TypeArray);
    for (float value : entry.calibration) {
      // libconfig writes these as "nan.0" or "inf.0", which it cannot read back.
      if (!std::isfinite(value)) {
        return fault(element_path(member_path(device_path, "calibration"), calibration.getLength()),
                     "is not a finite number");
      }
      calibration.add(Setting::TypeFloat) = value;
    }
    Setting& params = device.add("params", Setting::TypeList);
    for (const auto& [name, value] : entry.params) {
      if (name.find('\0') != std::string::npos) {
        return fault(
            member_path(element_path(member_path(device_path, "params"), params.getLength()),
                        "name"),
            "holds a NUL byte");
      }
      print_line(out, "* name:" + name + " value:" + std::to_string(value));
      Setting& param = params.add(Setting::TypeGroup);
      param.add("name", Setting::TypeString) = name;
      param.add("value", Setting::TypeInt) = static_cast<int>(value);
    }
    ++device_index;
  }

  // Rendered in memory, so that every write to the file can be checked.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&buffer, &size);
  if (memory == nullptr) {
    int error_number = errno;
    return std::string("cannot render the settings: ") + std::strerror(error_number);
  }
  config.write(memory);
  bool failed = std::ferror(memory) != 0;
  if (std::fclose(memory) != 0) failed = true;
  std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
  if (failed) return "cannot render the settings: out of memory";
  // A file that the next load would refuse would never be rewritten again.
  if (size > kMaxSettingsFileBytes) {
    return "the settings take " + std::to_string(size) + " bytes, more than the " +
           std::to_string(kMaxSettingsFileBytes) + " that a load reads";
  }
  text.assign(buffer, size);
  return "";
}

}  // namespace

std::string load_settings(const std::string& path, std::ostream& out) {
  std::string text;
  std::string why = read_regular_file(path, kMaxSettingsFileBytes, text);
  // Only a missing file means "no settings yet"; one that exists but cannot be
  // read must not be replaced by an empty one later.
  if (why == std::strerror(ENOENT)) return "";
  if (!why.empty()) return load_failed(read_error(path, why));

  ConfigText config_text;
  std::string error = include_files(path, std::move(text), kMaxSettingsFileBytes, config_text);
  if (!error.empty()) return load_failed(kReadError + error);
  libconfig::Config config;
  if (!parse_config(config_text, config).empty()) {
    return load_failed("* Error parsing config file");
  }
  // Not needed past the parse: let go while the tree stands, so that the
  // walk holds one copy of the file, and the allocator, freeing the text
  // before the tree, keeps the tree's memory at hand instead of returning it.
  std::string().swap(config_text.text);
  // Only what the table is read from: a save keeps nothing else.
  error = check_integer_literals(config_text, config, {"version", kDevicesPath});
  if (!error.empty()) return load_failed(kReadError + error);
  error = read_settings(config, out);
  if (!error.empty()) return load_failed(read_error(path, error));
  return "";
}

std::string save_settings(const std::string& path, std::ostream& out, bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  std::string text;
  std::string error = render_settings(text, out);
  if (!error.empty()) return "* Error saving settings file " + path + ": " + error;
  bool in_place = false;
  error = replace_file(path, text, &in_place);
  if (replaced != nullptr) *replaced = in_place;
  if (error.empty()) return "";
  if (in_place) {
    return "* Settings file " + path + " saved, but it may not survive a power loss: " + error;
  }
  return "* Error saving settings file " + path + ": " + error;
}

}  // namespace tolvo
