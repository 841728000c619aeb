#include "simulator/scenario.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <libconfig.h++>
#include <limits>

namespace tolvo::sim {
namespace {

using libconfig::Setting;

constexpr int64_t kMin32 = -(int64_t{1} << 31);
constexpr int64_t kMax32 = (int64_t{1} << 32) - 1;

bool read_whole_file(const std::string& path, std::string* text, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    *error = path + ": cannot read the scenario file: " + std::strerror(errno);
    return false;
  }
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, got);
  bool failed = std::ferror(file);
  int saved_errno = errno;
  std::fclose(file);
  if (failed) {
    *error = path + ": cannot read the scenario file: " + std::strerror(saved_errno);
    return false;
  }
  return true;
}

// Whether a plain integer literal (no L suffix) fits in 32 bits, signed or
// unsigned. Hex literals are unsigned.
bool literal_fits(const std::string& literal) {
  size_t i = 0;
  bool negative = false;
  if (literal[i] == '-' || literal[i] == '+') negative = literal[i++] == '-';
  int base = 10;
  if (literal.size() > i + 1 && literal[i] == '0' &&
      (literal[i + 1] == 'x' || literal[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  uint64_t value = 0;
  for (; i < literal.size(); ++i) {
    int digit = std::isdigit(static_cast<unsigned char>(literal[i]))
                    ? literal[i] - '0'
                    : std::tolower(static_cast<unsigned char>(literal[i])) - 'a' + 10;
    if (digit < 0 || digit >= base) return true;  // not an integer: libconfig judges it
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > (uint64_t{1} << 32)) return false;
  }
  if (negative) return value <= (uint64_t{1} << 31);
  return value <= static_cast<uint64_t>(kMax32);
}

// libconfig's own limit on nested @include files.
constexpr int kMaxIncludeDepth = 10;

// libconfig 1.5 keeps only the low 32 bits of a plain integer literal that
// does not fit them (4294967296 reads as 0), so such literals are found in the
// text before it is parsed, and in the files it includes, in reading order.
// Returns false with `error` naming the file and line of the first one.
bool check_literals(const std::string& path, const std::string& text, int depth,
                    std::string* error) {
  int current_line = 1;
  size_t n = text.size();
  auto at = [&](size_t k) { return k < n ? text[k] : '\0'; };
  auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  bool include_named = false;  // the last word was @include: the string names a file
  size_t i = 0;
  while (i < n) {
    char c = text[i];
    if (c == '\n') {
      ++current_line;
      ++i;
    } else if (c == '#' || (c == '/' && at(i + 1) == '/')) {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '/' && at(i + 1) == '*') {
      i += 2;
      while (i < n && !(text[i] == '*' && at(i + 1) == '/')) current_line += text[i++] == '\n';
      i += 2;
    } else if (c == '"') {
      std::string content;
      ++i;
      while (i < n && text[i] != '"') {
        if (text[i] == '\\') ++i;
        if (at(i) == '\n') ++current_line;
        if (i < n) content += text[i];
        ++i;
      }
      ++i;
      // A file that cannot be read is libconfig's to report.
      std::string included;
      std::string ignored;
      if (include_named && depth < kMaxIncludeDepth &&
          read_whole_file(content, &included, &ignored) &&
          !check_literals(content, included, depth + 1, error))
        return false;
      include_named = false;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '*' || c == '@') {
      size_t start = i++;
      while (i < n && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' ||
                       text[i] == '*' || text[i] == '-'))
        ++i;
      include_named = text.compare(start, i - start, "@include") == 0;
    } else if (is_digit(c) || ((c == '-' || c == '+' || c == '.') && is_digit(at(i + 1)))) {
      include_named = false;
      size_t start = i++;
      while (i < n) {
        char d = text[i];
        bool exponent_sign = (d == '-' || d == '+') && (at(i - 1) == 'e' || at(i - 1) == 'E') &&
                             text.compare(start, 2, "0x") != 0 && text.compare(start, 2, "0X") != 0;
        if (!std::isalnum(static_cast<unsigned char>(d)) && d != '.' && !exponent_sign) break;
        ++i;
      }
      std::string literal = text.substr(start, i - start);
      bool is_hex = literal.find_first_of("xX") != std::string::npos;
      bool is_float = literal.find('.') != std::string::npos ||
                      (!is_hex && literal.find_first_of("eE") != std::string::npos);
      bool is_long = literal.back() == 'L' || literal.back() == 'l';
      if (!is_float && !is_long && !literal_fits(literal)) {
        *error =
            path + ":" + std::to_string(current_line) + ": " + literal + " does not fit in 32 bits";
        return false;
      }
    } else {
      ++i;
    }
  }
  return true;
}

std::string member_path(const Setting& parent, const char* name) {
  std::string parent_path = parent.getPath();
  return parent_path.empty() ? name : parent_path + "." + name;
}

bool is_integer(const Setting& s) {
  return s.getType() == Setting::TypeInt || s.getType() == Setting::TypeInt64;
}

// A plain literal from 2^31 up reaches us as the negative TypeInt with the
// same bits; with an L suffix as TypeInt64. Both mean their 32 bits.
bool to_bits32(const Setting& s, uint32_t* out) {
  if (s.getType() == Setting::TypeInt) {
    *out = static_cast<uint32_t>(static_cast<int>(s));
    return true;
  }
  if (s.getType() == Setting::TypeInt64) {
    long long value = s;
    if (value < kMin32 || value > kMax32) return false;
    *out = static_cast<uint32_t>(value);
    return true;
  }
  return false;
}

// libconfig converts a setting only to the C++ type of its own type.
long long integer_value(const Setting& s) {
  if (s.getType() == Setting::TypeInt) return static_cast<int>(s);
  return static_cast<long long>(s);
}

bool to_float(const Setting& s, float* out) {
  if (s.getType() == Setting::TypeFloat)
    *out = static_cast<float>(static_cast<double>(s));
  else if (is_integer(s))
    *out = static_cast<float>(integer_value(s));
  else
    return false;
  return true;
}

// Milliseconds, integer or fractional, as whole microseconds (rounded to the
// nearest). A time too long for the microseconds to hold saturates: it means
// "not before stop" all the same.
bool to_us(const Setting& s, int64_t* out) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (s.getType() == Setting::TypeFloat) {
    double ms = s;
    if (std::isnan(ms) || ms < 0) return false;
    double us = std::round(ms * 1000.0);
    *out = us >= 0x1p63 ? kMax : static_cast<int64_t>(us);
    return true;
  }
  if (!is_integer(s)) return false;
  long long ms = integer_value(s);
  if (ms < 0) return false;
  *out = ms > kMax / 1000 ? kMax : ms * 1000;
  return true;
}

bool to_ms(const Setting& s, int64_t* out) {
  if (!is_integer(s)) return false;
  long long value = integer_value(s);
  if (value < 0) return false;
  *out = value;
  return true;
}

struct Reader {
  std::string file;
  std::string error;

  bool fail(const std::string& path, const std::string& what) {
    error = file + ": " + path + ": " + what;
    return false;
  }

  bool only(const Setting& group, std::initializer_list<const char*> known) {
    for (int i = 0; i < group.getLength(); ++i) {
      const Setting& member = group[i];
      bool found = false;
      for (const char* name : known) found = found || std::strcmp(member.getName(), name) == 0;
      if (!found) return fail(member.getPath(), "unknown setting");
    }
    return true;
  }

  bool not_with(const Setting& group, std::initializer_list<const char*> names,
                const std::string& reason) {
    for (const char* name : names)
      if (group.exists(name)) return fail(member_path(group, name), "not allowed " + reason);
    return true;
  }

  bool missing(const Setting& group, const char* name) {
    return fail(member_path(group, name), "missing");
  }

  bool u32(const Setting& group, const char* name, uint32_t* out) {
    if (!group.exists(name)) return missing(group, name);
    if (!to_bits32(group[name], out))
      return fail(group[name].getPath(), "must be a 32-bit unsigned integer");
    return true;
  }

  bool ms(const Setting& group, const char* name, int64_t* out) {
    if (!group.exists(name)) return missing(group, name);
    if (!to_ms(group[name], out))
      return fail(group[name].getPath(), "must be a non-negative integer (milliseconds)");
    return true;
  }

  // `at` and `after`: milliseconds that may be fractional, read as microseconds.
  bool time_us(const Setting& group, const char* name, int64_t* out) {
    if (!group.exists(name)) return missing(group, name);
    if (!to_us(group[name], out))
      return fail(group[name].getPath(), "must be a non-negative number (milliseconds)");
    return true;
  }

  // A float beyond a 32-bit float's range is refused, never taken as infinity.
  bool fits_float(const Setting& s) {
    if (s.getType() != Setting::TypeFloat) return true;
    double value = s;
    if (!std::isfinite(value) || std::fabs(value) <= std::numeric_limits<float>::max()) return true;
    return fail(s.getPath(), "does not fit in a 32-bit float");
  }

  bool real(const Setting& group, const char* name, float* out) {
    if (!group.exists(name)) return missing(group, name);
    if (!fits_float(group[name])) return false;
    if (!to_float(group[name], out)) return fail(group[name].getPath(), "must be a number");
    return true;
  }

  bool text(const Setting& group, const char* name, std::string* out) {
    if (!group.exists(name)) return missing(group, name);
    if (group[name].getType() != Setting::TypeString)
      return fail(group[name].getPath(), "must be a string");
    *out = static_cast<const char*>(group[name]);
    return true;
  }

  // An integer is stored as a signed 32-bit integer, a float as a float's bits.
  bool word(const Setting& group, const char* name, int32_t* out) {
    if (!group.exists(name)) return missing(group, name);
    const Setting& s = group[name];
    if (!fits_float(s)) return false;
    uint32_t bits = 0;
    if (s.getType() == Setting::TypeFloat) {
      float value = static_cast<float>(static_cast<double>(s));
      std::memcpy(&bits, &value, sizeof bits);
    } else if (!to_bits32(s, &bits)) {
      return fail(s.getPath(), "must be a 32-bit integer or a float");
    }
    *out = static_cast<int32_t>(bits);
    return true;
  }

  // A list of groups; an empty `[]` is taken as an empty list.
  bool list(const Setting& s) {
    bool is_list = s.getType() == Setting::TypeList ||
                   (s.getType() == Setting::TypeArray && s.getLength() == 0);
    if (!is_list) return fail(s.getPath(), "must be a list of groups");
    for (int i = 0; i < s.getLength(); ++i)
      if (!s[i].isGroup()) return fail(s[i].getPath(), "must be a group");
    return true;
  }

  // Reads a list of groups, each with `read_one`, onto the end of `out`.
  template <typename T, typename Reader>
  bool groups(const Setting& s, std::vector<T>* out, Reader read_one) {
    if (!list(s)) return false;
    for (int i = 0; i < s.getLength(); ++i) {
      T item;
      if (!(this->*read_one)(s[i], &item)) return false;
      out->push_back(item);
    }
    return true;
  }

  bool params(const Setting& s, ParamList* out) {
    if (!list(s)) return false;
    for (int i = 0; i < s.getLength(); ++i) {
      const Setting& param = s[i];
      std::pair<std::string, uint32_t> entry;
      if (!only(param, {"name", "value"}) || !text(param, "name", &entry.first) ||
          !u32(param, "value", &entry.second))
        return false;
      out->push_back(entry);
    }
    return true;
  }

  bool presence(const Setting& s, std::vector<PresenceStep>* out) {
    if (!list(s)) return false;
    for (int i = 0; i < s.getLength(); ++i) {
      const Setting& g = s[i];
      PresenceStep step;
      if (!only(g, {"at", "status", "absent"}) || !time_us(g, "at", &step.at_us)) return false;
      if (g.exists("absent")) {
        if (g["absent"].getType() != Setting::TypeBoolean)
          return fail(g["absent"].getPath(), "must be true or false");
        step.absent = g["absent"];
      }
      if (step.absent && !not_with(g, {"status"}, "with absent = true")) return false;
      if (!step.absent && !u32(g, "status", &step.status)) return false;
      if (!out->empty() && step.at_us < out->back().at_us)
        return fail(g["at"].getPath(), "must not be less than the previous step's");
      out->push_back(step);
    }
    return true;
  }

  bool event(const Setting& g, ScriptedEvent* out) {
    input_event& ev = out->event;
    if (!only(g, {"after", "type", "x", "y", "kind", "a", "b", "words"}) ||
        !time_us(g, "after", &out->after_us) || !u32(g, "type", &ev.type))
      return false;
    if (g.exists("words")) {
      if (!not_with(g, {"x", "y", "kind", "a", "b"}, "with words")) return false;
      const Setting& words = g["words"];
      uint32_t bits[3];
      bool ok = words.getType() == Setting::TypeArray && words.getLength() == 3;
      for (int i = 0; ok && i < 3; ++i) ok = to_bits32(words[i], &bits[i]);
      if (!ok) return fail(words.getPath(), "must be an array of three 32-bit integers");
      std::memcpy(reinterpret_cast<unsigned char*>(&ev) + 12, bits, sizeof bits);
      return true;
    }
    if (ev.type == EVENT_POINTER) {
      return not_with(g, {"kind", "a", "b"}, "in a pointer event") && real(g, "x", &ev.pointer.x) &&
             real(g, "y", &ev.pointer.y);
    }
    if (ev.type == EVENT_DATA) {
      return not_with(g, {"x", "y"}, "in a data event") && u32(g, "kind", &ev.data.kind) &&
             word(g, "a", &ev.data.value_a) && word(g, "b", &ev.data.value_b);
    }
    return not_with(g, {"x", "y", "kind", "a", "b"},
                    "in an event of type " + std::to_string(ev.type));
  }

  bool motion(const Setting& g, Motion* out) {
    if (!g.isGroup()) return fail(g.getPath(), "must be a group");
    return only(g, {"count", "interval_us"}) && u32(g, "count", &out->count) &&
           u32(g, "interval_us", &out->interval_us);
  }

  bool device(const Setting& g, Device* out) {
    if (!only(g, {"id", "address", "name", "presence", "params", "events", "motion"}) ||
        !u32(g, "id", &out->id) || !u32(g, "address", &out->address) ||
        !text(g, "name", &out->name))
      return false;
    if (g.exists("presence") && !presence(g["presence"], &out->presence)) return false;
    if (g.exists("params") && !params(g["params"], &out->params)) return false;
    if (g.exists("events") && !groups(g["events"], &out->events, &Reader::event)) return false;
    if (g.exists("motion")) {
      Motion m;
      if (!motion(g["motion"], &m)) return false;
      out->motion = m;
    }
    return true;
  }

  bool settings_update(const Setting& g, SettingsUpdate* out) {
    if (!only(g, {"after", "id", "name", "calibration", "params"}) ||
        !time_us(g, "after", &out->after_us) || !u32(g, "id", &out->id))
      return false;
    if (g.exists("name")) {
      std::string name;
      if (!text(g, "name", &name)) return false;
      out->name = name;
    }
    if (g.exists("calibration")) {
      const Setting& s = g["calibration"];
      std::array<float, 8> values{};
      bool ok = s.getType() == Setting::TypeArray && s.getLength() == 8;
      for (int i = 0; ok && i < 8; ++i) {
        if (!fits_float(s[i])) return false;
        ok = to_float(s[i], &values[static_cast<size_t>(i)]);
      }
      if (!ok) return fail(s.getPath(), "must be an array of eight numbers");
      out->calibration = values;
    }
    return !g.exists("params") || params(g["params"], &out->params);
  }

  bool scenario(const Setting& root, Scenario* out) {
    if (!only(root, {"init_delay_ms", "update_devices_delay_ms", "devices", "settings_updates"}))
      return false;
    if (root.exists("init_delay_ms") && !ms(root, "init_delay_ms", &out->init_delay_ms))
      return false;
    if (root.exists("update_devices_delay_ms") &&
        !ms(root, "update_devices_delay_ms", &out->update_devices_delay_ms))
      return false;
    if (root.exists("devices") && !groups(root["devices"], &out->devices, &Reader::device))
      return false;
    return !root.exists("settings_updates") ||
           groups(root["settings_updates"], &out->settings_updates, &Reader::settings_update);
  }
};

}  // namespace

bool load_scenario(const std::string& path, Scenario* scenario, std::string* error) {
  std::string text;
  if (!read_whole_file(path, &text, error)) return false;
  if (!check_literals(path, text, 0, error)) return false;
  libconfig::Config config;
  try {
    config.readFile(path.c_str());
  } catch (const libconfig::ParseException& e) {
    // An @include'd file reports its own name.
    std::string file = e.getFile() ? e.getFile() : path;
    *error = file + ":" + std::to_string(e.getLine()) + ": " + e.getError();
    return false;
  } catch (const libconfig::FileIOException&) {
    *error = path + ": cannot read the scenario file";
    return false;
  }
  Reader reader{path, ""};
  Scenario result;
  if (!reader.scenario(config.getRoot(), &result)) {
    *error = reader.error;
    return false;
  }
  *scenario = std::move(result);
  return true;
}

Scenario demo_scenario() {
  Scenario scenario;
  Device vekta;
  vekta.id = VEKTA_DEVICE_ID;
  vekta.address = 0x1A;
  vekta.name = "Vekta board (simulated)";
  vekta.params = {{"vekta.method", 2}};
  vekta.motion = Motion{0, 10000};
  Device panel;
  panel.id = 0x0B8C0001;
  panel.address = 0x2B;
  panel.name = "Touch panel (simulated)";
  panel.motion = Motion{0, 10000};
  scenario.devices = {vekta, panel};
  return scenario;
}

std::vector<connected_device_info> devices_at(const Scenario& scenario, int64_t since_init_us) {
  std::vector<connected_device_info> listed;
  for (const Device& device : scenario.devices) {
    bool present = device.presence.empty();
    uint32_t status = 1;
    for (const PresenceStep& step : device.presence) {
      if (step.at_us > since_init_us) break;
      present = !step.absent;
      status = step.status;
    }
    if (present) listed.push_back({device.id, device.address, 0, status, device.name});
  }
  return listed;
}

const Device* find_device(const Scenario& scenario, uint32_t id, uint32_t address) {
  for (const Device& device : scenario.devices)
    if (device.id == id && device.address == address) return &device;
  return nullptr;
}

std::optional<uint32_t> find_parameter(const Scenario& scenario, uint32_t id,
                                       const std::string& name) {
  for (const Device& device : scenario.devices) {
    if (device.id != id) continue;
    for (const auto& [param_name, value] : device.params)
      if (param_name == name) return value;
  }
  return std::nullopt;
}

}  // namespace tolvo::sim
