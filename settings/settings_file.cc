#include "settings/settings_file.h"

#include <stdio.h>
#include <sys/types.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <libconfig.h++>
#include <memory>

#include "settings/device_settings.h"
#include "shared/atomic_file.h"
#include "shared/config_file.h"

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

// Builds the table's libconfig tree, echoing each parameter on `out`.
// Returns "" or what is wrong with the table.
std::string build_settings(libconfig::Config& config, std::ostream& out) {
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

  return "";
}

// Where the rendered text goes: straight to the file, until it outgrows what
// a load reads; past that it is only counted, for the error.
struct SettingsSink {
  int fd;
  size_t size = 0;
  std::string error;  // the first failed write
};

ssize_t write_to_sink(void* cookie, const char* data, size_t length) {
  auto* sink = static_cast<SettingsSink*>(cookie);
  sink->size += length;
  if (sink->error.empty() && sink->size <= kMaxSettingsFileBytes) {
    sink->error = write_all(sink->fd, std::string_view(data, length));
  }
  // Taken whole even after a failure: the stream is not retried, and the
  // sink's error is the one reported.
  return static_cast<ssize_t>(length);
}

// The buffer of the stream that renders into the file: a few writes for a
// large table, one for a small one.
constexpr size_t kRenderBufferBytes = size_t{64} << 10;

// Renders `config` into the file open at `fd`. Returns "" or what failed.
std::string write_settings(const libconfig::Config& config, int fd) {
  SettingsSink sink{fd, 0, {}};
  cookie_io_functions_t functions{nullptr, write_to_sink, nullptr, nullptr};
  FILE* stream = fopencookie(&sink, "w", functions);
  if (stream == nullptr) {
    int error_number = errno;
    return std::string("cannot render the settings: ") + std::strerror(error_number);
  }
  std::unique_ptr<char[]> buffer(new char[kRenderBufferBytes]);
  setvbuf(stream, buffer.get(), _IOFBF, kRenderBufferBytes);
  config.write(stream);
  bool failed = std::ferror(stream) != 0;
  if (std::fclose(stream) != 0) failed = true;
  // A file that the next load would refuse would never be rewritten again.
  if (sink.size > kMaxSettingsFileBytes) {
    return "the settings take " + std::to_string(sink.size) + " bytes, more than the " +
           std::to_string(kMaxSettingsFileBytes) + " that a load reads";
  }
  if (!sink.error.empty()) return sink.error;
  if (failed) return "cannot render the settings: out of memory";
  return "";
}

}  // namespace

std::string load_settings(const std::string& path, std::ostream& out) {
  std::string text;
  const FileRead read = read_regular_file(path, kMaxSettingsFileBytes, text);
  // Only a missing file means "no settings yet"; one that exists but cannot be
  // read must not be replaced by an empty one later.
  if (read.status == FileRead::Status::missing) return "";
  if (read.status != FileRead::Status::read) return load_failed(read_error(path, read.message));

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

namespace {

// Renders the table into a file that `begin` makes and `finish` puts in place,
// and words what became of it.
template <typename Begin, typename Finish>
Replaced save_with(const std::string& path, std::ostream& out, Begin begin, Finish finish) {
  const std::string not_saved = "* Error saving settings file " + path + ": ";
  libconfig::Config config;
  std::string error = build_settings(config, out);
  if (!error.empty()) return {ReplaceStatus::not_replaced, not_saved + error};
  TemporaryFile file;
  error = begin(&file);
  if (error.empty()) error = write_settings(config, file.fd());
  if (!error.empty()) return {ReplaceStatus::not_replaced, not_saved + error};
  Replaced saved = finish(file);
  if (saved.status == ReplaceStatus::not_replaced) saved.message = not_saved + saved.message;
  if (saved.status == ReplaceStatus::replaced_not_durable) {
    saved.message =
        "* Settings file " + path + " saved, but it may not survive a power loss: " + saved.message;
  }
  return saved;
}

const char kRunsSettingsIn[] = " and is kept as it is; the run's settings are in ";

}  // namespace

Replaced save_settings(const std::string& path, std::ostream& out, const FileIdentity* loaded,
                       bool write_copy) {
  Replaced saved = save_with(
      path, out, [&](TemporaryFile* file) { return begin_replacement(path, file); },
      [&](TemporaryFile& file) { return finish_replacement(file, loaded, write_copy); });
  if (saved.status == ReplaceStatus::kept_changed) {
    saved.message =
        "* Settings file " + path + " was changed during the run" + kRunsSettingsIn + saved.message;
  }
  return saved;
}

Replaced save_settings_beside(const std::string& path, std::ostream& out,
                              const FileIdentity* read) {
  Replaced saved = save_with(
      path, out, [&](TemporaryFile* file) { return begin_beside(path, file); },
      [&](TemporaryFile& file) { return finish_beside(file, read); });
  if (saved.status == ReplaceStatus::kept_changed) {
    saved.message =
        "* Settings file " + path + " was rejected at the start" + kRunsSettingsIn + saved.message;
  }
  return saved;
}

}  // namespace tolvo
