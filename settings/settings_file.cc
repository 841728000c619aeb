#include "settings/settings_file.h"

#include <stdio.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <libconfig.h++>
#include <map>
#include <memory>
#include <new>
#include <streambuf>
#include <unordered_set>

#include "settings/device_settings.h"
#include "shared/atomic_file.h"
#include "shared/config_file.h"
#include "shared/format.h"
#include "shared/printable.h"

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

// Where the walk over a parsed file puts what it finds. A load stops at the
// first fault and keeps only that; a check goes on past each fault, so that
// one run shows them all, with their lines, and the warnings.
class Walk {
 public:
  Walk(const ConfigText& text, const libconfig::Config& config, SettingsCheck* found)
      : text_(text), found_(found) {
    if (found_ != nullptr) negative_ = negative_integers(text, config);
  }

  // Whether warnings are wanted: their tests cost a load nothing.
  bool checking() const { return found_ != nullptr; }

  // Records that the setting at `path`, shown at the line of `at`, `what`
  // ("is missing"). Returns whether the walk goes on.
  bool fault(const Setting& at, const std::string& path, const std::string& what) {
    if (first_.empty()) first_ = fault_text(path, what);
    if (found_ != nullptr) found_->add(false, where(at) + ": " + fault_text(path, what));
    return found_ != nullptr;
  }
  void warn(const Setting& at, const std::string& what) {
    if (found_ != nullptr) found_->add(true, where(at) + ": warning: " + what);
  }
  // A warning for each member of `group` that the loader does not read.
  void warn_unread(const Setting& group, const std::string& group_path,
                   std::initializer_list<const char*> read) {
    if (!checking()) return;
    for (int index = 0; index < group.getLength(); ++index) {
      const Setting& member = group[index];
      const char* name = member.getName();
      if (name == nullptr) continue;
      bool is_read = std::any_of(read.begin(), read.end(), [&](const char* wanted) {
        return std::strcmp(wanted, name) == 0;
      });
      if (is_read) continue;
      std::string path = group_path.empty() ? name : member_path(group_path, name);
      warn(member, path + " is not read");
    }
  }
  // A warning for a "name" that the loader takes for "" (none, or not a string).
  void warn_name(const Setting& group, const std::string& group_path) {
    if (!checking()) return;
    const Setting* name = find_member(group, "name");
    if (name == nullptr) warn(group, member_path(group_path, "name") + " is missing: \"\" is used");
    if (name != nullptr && name->getType() != Setting::TypeString) {
      warn(*name, member_path(group_path, "name") + " is not a string: \"\" is used");
    }
  }
  // A warning for an integer written with a minus sign, which is stored as
  // its 32 bits: -1 as 4294967295.
  void warn_negative(const Setting& setting, const std::string& path, uint32_t value) {
    if (!checking() || value == 0 || negative_.count(&setting) == 0) return;
    long long written = setting.getType() == Setting::TypeInt64
                            ? static_cast<long long>(setting)
                            : static_cast<long long>(static_cast<int>(setting));
    warn(setting, path + ": " + std::to_string(written) + " is read as " + std::to_string(value));
  }

  // The first fault, as the load reports it: "PATH what".
  const std::string& first_fault() const { return first_; }

 private:
  static std::string fault_text(const std::string& path, const std::string& what) {
    return path + " " + what;
  }
  // "FILE:LINE", or FILE for a setting that has no line (the root group).
  std::string where(const Setting& at) const {
    int line = static_cast<int>(at.getSourceLine());
    return line == 0 ? printable(text_.files.front()) : text_.where(line);
  }

  const ConfigText& text_;
  SettingsCheck* found_;
  std::unordered_set<const Setting*> negative_;
  std::string first_;
};

// Reads the "params" list of one device into `entry`, echoing each parameter.
// Returns whether the walk goes on.
bool read_params(const Setting& params, const std::string& params_path,
                 input::DeviceSettingsEntry& entry, std::ostream& out, Walk& walk) {
  int count = params.getLength();
  print_line(out, "params: " + std::to_string(count));
  // Where each name was first given, for the warning of one given again.
  std::map<std::string, std::string> first_given;
  for (int index = 0; index < count; ++index) {
    const Setting& param = params[index];
    // Built only where it is shown: a load reads many parameters.
    auto param_path = [&] { return element_path(params_path, index); };
    if (!param.isGroup()) {
      if (!walk.fault(param, param_path(), "is not a group")) return false;
      continue;
    }
    if (walk.checking()) {
      walk.warn_unread(param, param_path(), {"name", "value"});
      walk.warn_name(param, param_path());
    }
    std::string name;
    param.lookupValue("name", name);
    const Setting* value_setting = find_member(param, "value");
    if (value_setting == nullptr) {
      if (!walk.fault(param, member_path(param_path(), "value"), "is missing")) return false;
      continue;
    }
    uint32_t value = 0;
    std::string what = read_u32(*value_setting, value);
    if (!what.empty()) {
      if (!walk.fault(*value_setting, member_path(param_path(), "value"), what)) return false;
      continue;
    }
    if (walk.checking()) {
      walk.warn_negative(*value_setting, member_path(param_path(), "value"), value);
      auto [given, first] = first_given.try_emplace(name, param_path());
      if (!first) {
        walk.warn(param, param_path() + ": the parameter \"" + name + "\" of " + given->second +
                             " is given again: the later value is used");
      }
    }
    print_line(out, "* " + printable(name) + ":" + std::to_string(value));
    entry.params.insert_or_assign(std::move(name), value);
  }
  return true;
}

// Reads one device group into `table`, echoing its name and parameters.
// `first_given` holds where each id was first given. Returns whether the
// walk goes on.
bool read_device(const Setting& device, const std::string& device_path, DeviceSettingsMap& table,
                 std::map<uint32_t, std::string>& first_given, std::ostream& out, Walk& walk) {
  if (!device.isGroup()) return walk.fault(device, device_path, "is not a group");
  walk.warn_unread(device, device_path, {"id", "name", "calibration", "params"});
  walk.warn_name(device, device_path);
  std::string name;
  device.lookupValue("name", name);

  // A check goes on past a fault to the next one; what it reads into the
  // table then does not matter, as a file with a fault is not used.
  const Setting* id_setting = find_member(device, "id");
  uint32_t id = 0;
  if (id_setting == nullptr) {
    if (!walk.fault(device, member_path(device_path, "id"), "is missing")) return false;
  } else if (std::string what = read_u32(*id_setting, id); !what.empty()) {
    if (!walk.fault(*id_setting, member_path(device_path, "id"), what)) return false;
  } else {
    if (walk.checking()) {
      walk.warn_negative(*id_setting, member_path(device_path, "id"), id);
      auto [given, first] = first_given.try_emplace(id, device_path);
      if (!first) {
        walk.warn(*id_setting, member_path(device_path, "id") + ": the id " + hex(id) + " of " +
                                   given->second +
                                   " is given again: the later name and calibration are used, "
                                   "and the parameters of both");
      }
    }
  }

  const Setting* calibration = find_member(device, "calibration");
  if (calibration == nullptr) {
    if (!walk.fault(device, member_path(device_path, "calibration"), "is missing")) return false;
  } else if (!is_sequence(*calibration)) {
    if (!walk.fault(*calibration, member_path(device_path, "calibration"), "is not an array")) {
      return false;
    }
    calibration = nullptr;
  }
  const Setting* params = find_member(device, "params");
  if (params == nullptr) {
    if (!walk.fault(device, member_path(device_path, "params"), "is missing")) return false;
  } else if (!is_sequence(*params)) {
    if (!walk.fault(*params, member_path(device_path, "params"), "is not a list")) return false;
    params = nullptr;
  }

  input::DeviceSettingsEntry& entry = table[id];
  entry.id = id;
  entry.name = name;
  if (calibration != nullptr) {
    const std::string calibration_path = member_path(device_path, "calibration");
    int calibration_length = calibration->getLength();
    for (int index = 0; index < static_cast<int>(entry.calibration.size()); ++index) {
      if (index >= calibration_length) {
        if (!walk.fault(*calibration, element_path(calibration_path, index), "is missing")) {
          return false;
        }
        break;
      }
      std::string what = read_float((*calibration)[index], entry.calibration[index]);
      if (!what.empty() &&
          !walk.fault((*calibration)[index], element_path(calibration_path, index), what)) {
        return false;
      }
    }
    const int read = static_cast<int>(entry.calibration.size());
    if (walk.checking() && calibration_length > read) {
      walk.warn((*calibration)[read], element_path(calibration_path, read) +
                                          " and what follows are not read: a calibration has " +
                                          std::to_string(read) + " values");
    }
  }
  print_line(out, "name:" + printable(name));
  if (params == nullptr) return true;
  return read_params(*params, member_path(device_path, "params"), entry, out, walk);
}

// Walks a parsed file into `table`; stops at the first fault unless the walk
// is a check.
void read_settings(const libconfig::Config& config, DeviceSettingsMap& table, std::ostream& out,
                   Walk& walk) {
  const Setting& root = config.getRoot();
  const Setting* version = find_member(root, "version");
  if (version == nullptr) {
    if (!walk.fault(root, "version", "is missing")) return;
  } else if (version->getType() != Setting::TypeString) {
    if (!walk.fault(*version, "version", "is not a string")) return;
  } else if (const char* version_text = *version; std::strcmp(version_text, kVersion) != 0) {
    print_line(out, "Warning: Unknown format version: " + printable(version_text));
    walk.warn(*version, std::string("version is \"") + version_text + "\", not \"" + kVersion +
                            "\": the file is read as version " + kVersion);
  }

  walk.warn_unread(root, "", {"version", "tolvo"});
  const Setting* tolvo = find_member(root, "tolvo");
  if (tolvo == nullptr) {
    walk.fault(root, "tolvo", "is missing");
    return;
  }
  if (!tolvo->isGroup()) {
    walk.fault(*tolvo, "tolvo", "is not a group");
    return;
  }
  walk.warn_unread(*tolvo, "tolvo", {"devices"});
  const Setting* devices = find_member(*tolvo, "devices");
  if (devices == nullptr) {
    walk.fault(*tolvo, kDevicesPath, "is missing");
    return;
  }
  if (!is_sequence(*devices)) {
    walk.fault(*devices, kDevicesPath, "is not a list");
    return;
  }

  std::map<uint32_t, std::string> first_given;
  int count = devices->getLength();
  for (int index = 0; index < count; ++index) {
    if (!read_device((*devices)[index], element_path(kDevicesPath, index), table, first_given, out,
                     walk)) {
      return;
    }
  }
}

// A file that cannot be used is never rewritten, and nothing of it is kept.
std::string load_failed(const std::string& line) {
  device_settings.clear();
  settings_load_failed = true;
  return line;
}

const std::string kReadError = "* Error reading settings file ";

std::string read_error(const std::string& path, const std::string& why) {
  return kReadError + printable_excerpt(path) + ": " + why;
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
      print_line(out, "* name:" + printable(name) + " value:" + std::to_string(value));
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

namespace {

// The one reading of a settings file, for a load and a check alike: the same
// bounds, the same steps and the same rules. Reads into `table`; returns the
// load's error line, or "" when the file loads or is missing. With `found`,
// goes on past each fault and records them all, and the warnings.
std::string read_settings_file(const std::string& path, DeviceSettingsMap& table, std::ostream& out,
                               SettingsCheck* found) {
  auto record = [&](const std::string& line) {
    if (found != nullptr) found->add(false, line);
  };
  std::string text;
  const FileRead read = read_regular_file(path, kMaxSettingsFileBytes, text);
  // Only a missing file means "no settings yet"; one that exists but cannot be
  // read must not be replaced by an empty one later.
  if (read.status == FileRead::Status::missing) {
    if (found != nullptr) found->missing = true;
    record(printable(path) + ": " + read.message);
    return "";
  }
  if (read.status != FileRead::Status::read) {
    record(printable(path) + ": " + read.message);
    return read_error(path, read.message);
  }

  ConfigText config_text;
  std::string error = include_files(path, std::move(text), kMaxSettingsFileBytes, config_text);
  // A syntax error before the include or the string that cannot be read is
  // the one that libconfig's reading of the file meets first.
  if (!error.empty()) {
    if (const std::string syntax_error = first_syntax_error(config_text); !syntax_error.empty()) {
      record(syntax_error);
      return "* Error parsing config file";
    }
  }
  if (!error.empty()) {
    record(error);
    return kReadError + error;
  }
  libconfig::Config config;
  if (error = parse_config(config_text, config); !error.empty()) {
    record(error);
    return "* Error parsing config file";
  }
  // Not needed past the parse: let go while the tree stands, so that the
  // walk holds one copy of the file, and the allocator, freeing the text
  // before the tree, keeps the tree's memory at hand instead of returning it.
  std::string().swap(config_text.text);
  // Only what the table is read from: a save keeps nothing else.
  std::string load_error;
  error = check_integer_literals(config_text, config, {"version", kDevicesPath});
  if (!error.empty()) {
    record(error);
    load_error = kReadError + error;
    if (found == nullptr) return load_error;
  }
  Walk walk(config_text, config, found);
  read_settings(config, table, out, walk);
  if (load_error.empty() && !walk.first_fault().empty()) {
    load_error = read_error(path, walk.first_fault());
  }
  return load_error;
}

// Where a check's echo lines go.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
};

}  // namespace

void SettingsCheck::add(bool warning, const std::string& line) {
  problems.push_back({warning, printable(line)});
  if (!warning) ++error_count;
}

std::string load_settings(const std::string& path, std::ostream& out) {
  // A file that the memory cannot hold the tree of is one that cannot be
  // used, not the end of the program.
  std::string error;
  try {
    error = read_settings_file(path, device_settings, out, nullptr);
  } catch (const std::bad_alloc&) {
    error = read_error(path, "out of memory");
  }
  if (!error.empty()) return load_failed(error);
  return "";
}

SettingsCheck check_settings(const std::string& path, DeviceSettingsMap& table) {
  SettingsCheck found;
  NullBuffer discard;
  std::ostream out(&discard);
  table.clear();
  try {
    read_settings_file(path, table, out, &found);
  } catch (const std::bad_alloc&) {
    table.clear();
    found.add(false, path + ": out of memory");
  }
  return found;
}

namespace {

// Renders the table into a file that `begin` makes and `finish` puts in place,
// and words what became of it: `kept` is the line's start for a file kept
// as it is, which the path of the copy ends.
template <typename Begin, typename Finish>
SettingsSaved save_with(const std::string& path, std::ostream& out, Begin begin, Finish finish,
                        const std::string& kept) {
  const std::string not_saved = "* Error saving settings file " + path + ": ";
  libconfig::Config config;
  std::string error = build_settings(config, out);
  if (!error.empty()) return {ReplaceStatus::not_replaced, not_saved + error};
  TemporaryFile file;
  error = begin(&file);
  if (error.empty()) error = write_settings(config, file.fd());
  if (!error.empty()) return {ReplaceStatus::not_replaced, not_saved + error};
  const Replaced saved = finish(file);
  switch (saved.status) {
    case ReplaceStatus::replaced:
    case ReplaceStatus::kept_changed_no_copy:
      return {saved.status, ""};
    case ReplaceStatus::not_replaced:
      return {saved.status, not_saved + saved.message};
    case ReplaceStatus::replaced_not_durable:
      return {saved.status, "* Settings file " + path +
                                " saved, but it may not survive a power loss: " + saved.message};
    case ReplaceStatus::kept_changed:
      return {saved.status, kept + saved.kept_path};
  }
  return {saved.status, ""};
}

const char kRunsSettingsIn[] = " and is kept as it is; the run's settings are in ";

}  // namespace

SettingsSaved save_settings(const std::string& path, std::ostream& out, const FileIdentity* loaded,
                            bool write_copy) {
  return save_with(
      path, out, [&](TemporaryFile* file) { return begin_replacement(path, file); },
      [&](TemporaryFile& file) { return finish_replacement(file, loaded, write_copy); },
      "* Settings file " + path + " was changed during the run" + kRunsSettingsIn);
}

SettingsSaved save_settings_beside(const std::string& path, std::ostream& out,
                                   const FileIdentity* read) {
  return save_with(
      path, out, [&](TemporaryFile* file) { return begin_beside(path, file); },
      [&](TemporaryFile& file) { return finish_beside(file, read); },
      "* Settings file " + path + " was rejected at the start" + kRunsSettingsIn);
}

}  // namespace tolvo
