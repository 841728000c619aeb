#include "simulator/scenario.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <libconfig.h++>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "driver/events.h"
#include "shared/config_file.h"
#include "shared/config_lexer.h"
#include "shared/printable.h"

namespace tolvo::sim {
namespace {

using libconfig::Setting;

// A recording is as long as the recorder ran, so the scenario itself has no
// bound but the memory's (what is not a regular file is refused unread).
constexpr size_t kMaxScenarioBytes = std::numeric_limits<size_t>::max() / 2;

// What the files that a scenario includes add to it, each counted as often as
// it is included: includes of includes could otherwise multiply the text.
constexpr size_t kMaxIncludedBytes = size_t{64} << 20;

// init and update_devices cannot be interrupted, so that a program's stop
// signal is noticed at most this long after it lands in one of them.
constexpr int64_t kMaxDelayMs = 60000;

std::string member_path(const Setting& parent, const char* name) {
  std::string parent_path = parent.getPath();
  return parent_path.empty() ? name : parent_path + "." + name;
}

bool is_integer(const Setting& s) {
  return s.getType() == Setting::TypeInt || s.getType() == Setting::TypeInt64;
}

// A plain literal from 2^31 up means its 32 bits, as does one with an L suffix.
std::optional<uint32_t> to_bits32(const Setting& s) {
  uint32_t bits = 0;
  if (!read_u32(s, bits).empty()) return std::nullopt;
  return bits;
}

// libconfig converts a setting only to the C++ type of its own type.
long long integer_value(const Setting& s) {
  if (s.getType() == Setting::TypeInt) return static_cast<int>(s);
  return static_cast<long long>(s);
}

// The events of a device's list, read apart from the rest of the text: the
// first fault of the list instead when it has one.
struct EventsReadApart {
  std::vector<ScriptedEvent> events;
  std::string error;
};

// Reads a scenario's settings. Each reader returns "" or the whole line of
// the first fault, "FILE: PATH: why". Built by name:
// ScenarioReader{.file = ..., .negative = ...}.
struct ScenarioReader {
  std::string file;
  std::unordered_set<const Setting*> negative;  // the integers written with a minus sign
  // Reading a piece of an events list parsed as "e = ( ... )": its paths
  // stand for `events_path`'s elements from `first_event` on.
  std::string events_path{};
  size_t first_event = 0;
  // By the index of their device, the lists that were read apart.
  std::map<int, EventsReadApart>* read_events = nullptr;

  // The path that a piece's path stands for in the whole text.
  std::string whole_path(const std::string& path) const {
    if (events_path.empty() || path.compare(0, 3, "e.[") != 0) return path;
    size_t end = path.find(']');
    size_t index = first_event + std::stoul(path.substr(3, end - 3));
    return events_path + ".[" + std::to_string(index) + path.substr(end);
  }

  bool written_negative(const Setting& s) const { return negative.count(&s) != 0; }

  // The integer as written: libconfig keeps a plain literal from 2^31 to
  // 2^32 - 1 as the negative int with the same bits.
  long long written_integer(const Setting& s) const {
    long long value = integer_value(s);
    if (s.getType() == Setting::TypeInt && value < 0 && !written_negative(s))
      return static_cast<uint32_t>(value);
    return value;
  }

  std::optional<float> to_float(const Setting& s) const {
    if (s.getType() == Setting::TypeFloat) {
      float value = 0;
      if (!read_float(s, value).empty()) return std::nullopt;
      return value;
    }
    if (!is_integer(s)) return std::nullopt;
    return static_cast<float>(written_integer(s));
  }

  // Milliseconds, integer or fractional, as whole microseconds (rounded to
  // the nearest). A time too long for the microseconds to hold saturates: it
  // means "not before stop" all the same.
  std::optional<int64_t> to_us(const Setting& s) const {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (s.getType() == Setting::TypeFloat) {
      double ms = s;
      if (std::isnan(ms) || ms < 0) return std::nullopt;
      double us = std::round(ms * 1000.0);
      return us >= 0x1p63 ? kMax : static_cast<int64_t>(us);
    }
    if (!is_integer(s)) return std::nullopt;
    long long ms = written_integer(s);
    if (ms < 0) return std::nullopt;
    return ms > kMax / 1000 ? kMax : ms * 1000;
  }

  std::optional<int64_t> to_ms(const Setting& s) const {
    if (!is_integer(s)) return std::nullopt;
    long long value = written_integer(s);
    if (value < 0) return std::nullopt;
    return value;
  }

  [[nodiscard]] std::string fault(const std::string& path, const std::string& what) const {
    return file + ": " + printable_excerpt(whole_path(path)) + ": " + what;
  }

  [[nodiscard]] std::string only(const Setting& group,
                                 std::initializer_list<const char*> known) const {
    for (int i = 0; i < group.getLength(); ++i) {
      const Setting& member = group[i];
      bool found = false;
      for (const char* name : known) found = found || std::strcmp(member.getName(), name) == 0;
      if (!found) return fault(member.getPath(), "unknown setting");
    }
    return "";
  }

  [[nodiscard]] std::string not_with(const Setting& group, std::initializer_list<const char*> names,
                                     const std::string& reason) const {
    for (const char* name : names)
      if (group.exists(name)) return fault(member_path(group, name), "not allowed " + reason);
    return "";
  }

  [[nodiscard]] std::string missing(const Setting& group, const char* name) const {
    return fault(member_path(group, name), "missing");
  }

  [[nodiscard]] std::string u32(const Setting& group, const char* name, uint32_t* out) const {
    if (!group.exists(name)) return missing(group, name);
    std::optional<uint32_t> bits = to_bits32(group[name]);
    if (!bits) return fault(group[name].getPath(), "must be a 32-bit unsigned integer");
    *out = *bits;
    return "";
  }

  // A count of events or microseconds, which a minus sign must not turn
  // into a huge one.
  [[nodiscard]] std::string count(const Setting& group, const char* name, uint32_t* out) const {
    if (std::string error = u32(group, name, out); !error.empty()) return error;
    if (written_negative(group[name])) return fault(group[name].getPath(), "must not be negative");
    return "";
  }

  [[nodiscard]] std::string delay(const Setting& root, const char* name, int64_t* out) const {
    if (!root.exists(name)) return "";
    if (std::string error = ms(root, name, out); !error.empty()) return error;
    if (*out > kMaxDelayMs)
      return fault(root[name].getPath(),
                   "must be at most " + std::to_string(kMaxDelayMs) + " (milliseconds)");
    return "";
  }

  [[nodiscard]] std::string ms(const Setting& group, const char* name, int64_t* out) const {
    if (!group.exists(name)) return missing(group, name);
    std::optional<int64_t> value = to_ms(group[name]);
    if (!value)
      return fault(group[name].getPath(), "must be a non-negative integer (milliseconds)");
    *out = *value;
    return "";
  }

  // `at` and `after`: milliseconds that may be fractional, read as microseconds.
  [[nodiscard]] std::string time_us(const Setting& group, const char* name, int64_t* out) const {
    if (!group.exists(name)) return missing(group, name);
    std::optional<int64_t> value = to_us(group[name]);
    if (!value) return fault(group[name].getPath(), "must be a non-negative number (milliseconds)");
    *out = *value;
    return "";
  }

  // A float beyond a 32-bit float's range is refused, never taken as infinity.
  [[nodiscard]] std::string fits_float(const Setting& s) const {
    float value = 0;
    if (s.getType() != Setting::TypeFloat || read_float(s, value).empty()) return "";
    return fault(s.getPath(), "does not fit in a 32-bit float");
  }

  [[nodiscard]] std::string real(const Setting& group, const char* name, float* out) const {
    if (!group.exists(name)) return missing(group, name);
    if (std::string error = fits_float(group[name]); !error.empty()) return error;
    std::optional<float> value = to_float(group[name]);
    if (!value) return fault(group[name].getPath(), "must be a number");
    *out = *value;
    return "";
  }

  [[nodiscard]] std::string text(const Setting& group, const char* name, std::string* out) const {
    if (!group.exists(name)) return missing(group, name);
    if (group[name].getType() != Setting::TypeString)
      return fault(group[name].getPath(), "must be a string");
    *out = static_cast<const char*>(group[name]);
    return "";
  }

  // An integer is stored as a signed 32-bit integer, a float as a float's bits.
  [[nodiscard]] std::string word(const Setting& group, const char* name, int32_t* out) const {
    if (!group.exists(name)) return missing(group, name);
    const Setting& s = group[name];
    if (std::string error = fits_float(s); !error.empty()) return error;
    uint32_t bits = 0;
    if (s.getType() == Setting::TypeFloat) {
      float value = 0;
      (void)read_float(s, value);  // within range, as fits_float found
      std::memcpy(&bits, &value, sizeof bits);
    } else if (std::optional<uint32_t> integer = to_bits32(s); integer) {
      bits = *integer;
    } else {
      return fault(s.getPath(), "must be a 32-bit integer or a float");
    }
    *out = static_cast<int32_t>(bits);
    return "";
  }

  // A list of groups; an empty `[]` is taken as an empty list.
  [[nodiscard]] std::string list(const Setting& s) const {
    bool is_list = s.getType() == Setting::TypeList ||
                   (s.getType() == Setting::TypeArray && s.getLength() == 0);
    if (!is_list) return fault(s.getPath(), "must be a list of groups");
    for (int i = 0; i < s.getLength(); ++i)
      if (!s[i].isGroup()) return fault(s[i].getPath(), "must be a group");
    return "";
  }

  // Reads a list of groups, each with `read_one`, onto the end of `out`.
  template <typename T>
  [[nodiscard]] std::string groups(const Setting& s, std::vector<T>* out,
                                   std::string (ScenarioReader::*read_one)(const Setting&, T*)) {
    if (std::string error = list(s); !error.empty()) return error;
    for (int i = 0; i < s.getLength(); ++i) {
      T item;
      if (std::string error = (this->*read_one)(s[i], &item); !error.empty()) return error;
      out->push_back(item);
    }
    return "";
  }

  [[nodiscard]] std::string params(const Setting& s, ParamList* out) const {
    if (std::string error = list(s); !error.empty()) return error;
    for (int i = 0; i < s.getLength(); ++i) {
      const Setting& param = s[i];
      std::pair<std::string, uint32_t> entry;
      if (std::string error = only(param, {"name", "value"}); !error.empty()) return error;
      if (std::string error = text(param, "name", &entry.first); !error.empty()) return error;
      if (std::string error = u32(param, "value", &entry.second); !error.empty()) return error;
      out->push_back(entry);
    }
    return "";
  }

  [[nodiscard]] std::string presence(const Setting& s, std::vector<PresenceStep>* out) const {
    if (std::string error = list(s); !error.empty()) return error;
    for (int i = 0; i < s.getLength(); ++i) {
      const Setting& g = s[i];
      PresenceStep step;
      if (std::string error = only(g, {"at", "status", "absent"}); !error.empty()) return error;
      if (std::string error = time_us(g, "at", &step.at_us); !error.empty()) return error;
      if (g.exists("absent")) {
        if (g["absent"].getType() != Setting::TypeBoolean)
          return fault(g["absent"].getPath(), "must be true or false");
        step.absent = g["absent"];
      }
      if (step.absent) {
        if (std::string error = not_with(g, {"status"}, "with absent = true"); !error.empty())
          return error;
      } else if (std::string error = u32(g, "status", &step.status); !error.empty()) {
        return error;
      }
      if (!out->empty() && step.at_us < out->back().at_us)
        return fault(g["at"].getPath(), "must not be less than the previous step's");
      out->push_back(step);
    }
    return "";
  }

  [[nodiscard]] std::string event(const Setting& g, ScriptedEvent* out) {
    input_event& ev = out->event;
    if (std::string error = only(g, {"after", "type", "x", "y", "kind", "a", "b", "words"});
        !error.empty())
      return error;
    if (std::string error = time_us(g, "after", &out->after_us); !error.empty()) return error;
    if (std::string error = u32(g, "type", &ev.type); !error.empty()) return error;
    if (g.exists("words")) {
      if (std::string error = not_with(g, {"x", "y", "kind", "a", "b"}, "with words");
          !error.empty())
        return error;
      const Setting& words = g["words"];
      uint32_t bits[3];
      bool ok = words.getType() == Setting::TypeArray && words.getLength() == 3;
      for (int i = 0; ok && i < 3; ++i) {
        std::optional<uint32_t> word_bits = to_bits32(words[i]);
        ok = word_bits.has_value();
        if (ok) bits[i] = *word_bits;
      }
      if (!ok) return fault(words.getPath(), "must be an array of three 32-bit integers");
      std::memcpy(reinterpret_cast<unsigned char*>(&ev) + EVENT_PAYLOAD_OFFSET, bits, sizeof bits);
      return "";
    }
    if (ev.type == EVENT_POINTER) {
      if (std::string error = not_with(g, {"kind", "a", "b"}, "in a pointer event"); !error.empty())
        return error;
      if (std::string error = real(g, "x", &ev.pointer.x); !error.empty()) return error;
      return real(g, "y", &ev.pointer.y);
    }
    if (ev.type == EVENT_DATA) {
      if (std::string error = not_with(g, {"x", "y"}, "in a data event"); !error.empty())
        return error;
      if (std::string error = u32(g, "kind", &ev.data.kind); !error.empty()) return error;
      if (std::string error = word(g, "a", &ev.data.value_a); !error.empty()) return error;
      return word(g, "b", &ev.data.value_b);
    }
    return not_with(g, {"x", "y", "kind", "a", "b"},
                    "in an event of type " + std::to_string(ev.type));
  }

  [[nodiscard]] std::string motion(const Setting& g, Motion* out) const {
    if (!g.isGroup()) return fault(g.getPath(), "must be a group");
    if (std::string error = only(g, {"count", "interval_us"}); !error.empty()) return error;
    if (std::string error = count(g, "count", &out->count); !error.empty()) return error;
    return count(g, "interval_us", &out->interval_us);
  }

  [[nodiscard]] std::string device(const Setting& g, Device* out) {
    if (std::string error =
            only(g, {"id", "address", "name", "presence", "params", "events", "motion"});
        !error.empty())
      return error;
    if (std::string error = u32(g, "id", &out->id); !error.empty()) return error;
    if (std::string error = u32(g, "address", &out->address); !error.empty()) return error;
    if (std::string error = text(g, "name", &out->name); !error.empty()) return error;
    if (g.exists("presence")) {
      if (std::string error = presence(g["presence"], &out->presence); !error.empty()) return error;
    }
    if (g.exists("params")) {
      if (std::string error = params(g["params"], &out->params); !error.empty()) return error;
    }
    if (g.exists("events")) {
      if (std::string error = groups(g["events"], &out->events, &ScenarioReader::event);
          !error.empty())
        return error;
    }
    auto read_apart =
        read_events ? read_events->find(g.getIndex()) : std::map<int, EventsReadApart>::iterator{};
    if (read_events && read_apart != read_events->end()) {
      if (!read_apart->second.error.empty()) return read_apart->second.error;
      out->events = std::move(read_apart->second.events);
    }
    if (g.exists("motion")) {
      Motion m;
      if (std::string error = motion(g["motion"], &m); !error.empty()) return error;
      out->motion = m;
    }
    return "";
  }

  [[nodiscard]] std::string settings_update(const Setting& g, SettingsUpdate* out) {
    if (std::string error = only(g, {"after", "id", "name", "calibration", "params"});
        !error.empty())
      return error;
    if (std::string error = time_us(g, "after", &out->after_us); !error.empty()) return error;
    if (std::string error = u32(g, "id", &out->id); !error.empty()) return error;
    if (g.exists("name")) {
      std::string name;
      if (std::string error = text(g, "name", &name); !error.empty()) return error;
      out->name = name;
    }
    if (g.exists("calibration")) {
      const Setting& s = g["calibration"];
      std::array<float, 8> values{};
      bool ok = s.getType() == Setting::TypeArray && s.getLength() == 8;
      for (int i = 0; ok && i < 8; ++i) {
        if (std::string error = fits_float(s[i]); !error.empty()) return error;
        std::optional<float> value = to_float(s[i]);
        ok = value.has_value();
        if (ok) values[static_cast<size_t>(i)] = *value;
      }
      if (!ok) return fault(s.getPath(), "must be an array of eight numbers");
      out->calibration = values;
    }
    return g.exists("params") ? params(g["params"], &out->params) : "";
  }

  [[nodiscard]] std::string scenario(const Setting& root, Scenario* out) {
    if (std::string error =
            only(root, {"init_delay_ms", "update_devices_delay_ms", "devices", "settings_updates"});
        !error.empty())
      return error;
    if (std::string error = delay(root, "init_delay_ms", &out->init_delay_ms); !error.empty())
      return error;
    if (std::string error = delay(root, "update_devices_delay_ms", &out->update_devices_delay_ms);
        !error.empty())
      return error;
    if (root.exists("devices")) {
      if (std::string error = groups(root["devices"], &out->devices, &ScenarioReader::device);
          !error.empty())
        return error;
    }
    if (!root.exists("settings_updates")) return "";
    return groups(root["settings_updates"], &out->settings_updates,
                  &ScenarioReader::settings_update);
  }
};

// A device's events list in a text: where its parentheses stand and how
// many elements it has. A list that the text ends in closes at its end.
struct EventList {
  int device = 0;
  size_t open = 0;
  size_t close = 0;
  size_t count = 0;
};

// How deep brackets may nest in a text whose lists are read apart.
constexpr size_t kMaxNestingReadApart = 64;

// The events lists of the devices of a text, found by their brackets, names
// and commas outside strings and comments. What this cannot tell for sure,
// such as a number run into a name, is read with the rest of the text; so is
// what follows a bracket that closes none, where libconfig stops.
std::vector<EventList> find_event_lists(const std::string& text) {
  using Kind = ConfigToken::Kind;
  struct OpenBracket {
    char bracket;
    std::string_view name;  // the setting whose value it is, or ""
    size_t elements;        // the commas met in it, at its own depth
    size_t first;           // where it opens
  };
  std::vector<EventList> found;
  std::vector<OpenBracket> open;
  std::string_view name;  // the name of the setting whose value comes next, or ""
  std::string_view last_name;
  const size_t size = text.size();
  ConfigLexer lexer(text, 0, 1, true, TokensWanted::structure);
  for (ConfigToken token = lexer.next(); token.kind != Kind::end; token = lexer.next()) {
    if (token.kind == Kind::comment) continue;
    if (token.kind == Kind::name) {
      last_name = std::string_view(text).substr(token.begin, token.end - token.begin);
      name = {};
      continue;
    }
    if (token.kind == Kind::string) {
      name = {};
      continue;
    }
    char c = text[token.begin];
    if (token.kind != Kind::punctuation) {
      last_name = name = {};
      continue;
    }
    if (c == '=' || c == ':') {
      name = last_name;
      last_name = {};
      continue;
    }
    last_name = {};
    if (c == '(' || c == '{' || c == '[') {
      // libconfig's parser runs out of stack past some thousands of levels,
      // sooner the deeper the list stands: nothing that deep is read apart.
      if (open.size() >= kMaxNestingReadApart) return found;
      open.push_back({c, name, 0, token.begin});
    } else if (c == ')' || c == '}' || c == ']') {
      if (open.empty()) return found;
      OpenBracket closed = open.back();
      open.pop_back();
      if (closed.bracket == '(' && closed.name == "events" && open.size() == 2 &&
          open[0].bracket == '(' && open[0].name == "devices" && open[1].bracket == '{' &&
          open[1].name.empty()) {
        bool empty = text.find_first_not_of(" \t\n\r\f", closed.first + 1) == token.begin;
        found.push_back({static_cast<int>(open[0].elements), closed.first, token.begin,
                         empty ? 0 : closed.elements + 1});
      }
    } else if (c == ',' && !open.empty()) {
      ++open.back().elements;
    }
    name = {};
  }
  // A text cut short, or the text before an error, may end inside a list.
  if (open.size() >= 3 && open[0].bracket == '(' && open[0].name == "devices" &&
      open[1].bracket == '{' && open[1].name.empty() && open[2].bracket == '(' &&
      open[2].name == "events") {
    found.push_back(
        {static_cast<int>(open[0].elements), open[2].first, size, open[2].elements + 1});
  }
  return found;
}

// How many events a piece of a list holds: a bound on what its parsed tree
// takes at a time.
constexpr size_t kEventsPerPiece = 4096;

// What reading a list apart found: its events, or the first fault in them,
// its first syntax error and the path of its first literal that does not fit
// in 32 bits.
struct ListRead {
  EventsReadApart events;
  std::optional<SyntaxError> syntax;  // at a line of the whole text
  // With a literal that does not fit: its setting's path, "" when that
  // cannot be told.
  std::optional<std::string> wide_path;
};

// Reads the events of `list`, whose '(' is on line `line`, piece by piece,
// each parsed on its own, so that only one piece's tree is held at a time.
// A piece parses as the list's elements do in the whole text: inside a list
// libconfig's parser acts alike whatever holds the list, and a piece ends
// before a comma of the list, so that only an empty piece, a comma with
// nothing before or after it, needs telling apart.
ListRead read_event_list(const std::string& path, const std::string& text, const EventList& list,
                         int line) {
  ListRead read;
  // No event is written in fewer than 16 bytes: a list of commas is a syntax
  // error to report, not a reservation for each of them.
  read.events.events.reserve(std::min(list.count, (list.close - list.open) / 16 + 1));
  std::string not_a_group;  // the first element that is no group: reported before any event
  size_t at = list.open + 1;
  size_t first_event = 0;
  bool after_comma = false;
  while (at < list.close || after_comma) {
    // Up to the comma that ends the piece's last element, at the list's depth.
    size_t end = list.close;
    size_t elements = 0;
    int depth = 0;
    ConfigLexer lexer(std::string_view(text).substr(0, list.close), at, line, false,
                      TokensWanted::brackets);
    for (ConfigToken token = lexer.next(); token.kind != ConfigToken::Kind::end;
         token = lexer.next()) {
      if (token.kind != ConfigToken::Kind::punctuation) continue;
      char c = text[token.begin];
      if (c == '(' || c == '{' || c == '[') {
        ++depth;
      } else if (c == ')' || c == '}' || c == ']') {
        --depth;
      } else if (c == ',' && depth == 0 && ++elements == kEventsPerPiece) {
        end = token.begin;
        break;
      }
    }
    end = std::min(end, list.close);
    after_comma = end < list.close;
    std::string content = text.substr(at, end - at);
    const int newlines = static_cast<int>(std::count(content.begin(), content.end(), '\n'));
    const int end_line = line + newlines;  // the line of what follows the piece
    ConfigText piece_text;
    libconfig::Config config;
    // The includes of the text are in place already: this scans the piece's
    // literals, and there is no inclusion left that could fail.
    (void)include_files(path, "e = (" + content + "\n);", kMaxScenarioBytes, piece_text);
    std::string().swap(content);
    read.syntax = parse_text(piece_text.text, config);
    if (read.syntax) {
      // Past the piece, libconfig meets what follows it in the whole text.
      read.syntax->line =
          read.syntax->line > newlines + 1 ? end_line : line + read.syntax->line - 1;
      return read;
    }
    const Setting& events = config.lookup("e");
    if (events.getLength() == 0 && (first_event > 0 || after_comma)) {
      read.syntax = SyntaxError{end_line, "syntax error"};
      return read;
    }
    ScenarioReader reader{.file = printable_excerpt(path),
                          .negative = negative_integers(piece_text, config),
                          .events_path = "devices.[" + std::to_string(list.device) + "].events",
                          .first_event = first_event};
    if (!piece_text.wide.empty() && !read.wide_path) {
      const Setting* wide = integer_setting(piece_text, config, piece_text.wide.front().index);
      read.wide_path = wide == nullptr ? "" : printable_excerpt(reader.whole_path(wide->getPath()));
    }
    for (int i = 0; i < events.getLength(); ++i) {
      if (!events[i].isGroup()) {
        if (not_a_group.empty()) not_a_group = reader.fault(events[i].getPath(), "must be a group");
        continue;
      }
      if (!read.events.error.empty()) continue;
      ScriptedEvent event;
      read.events.error = reader.event(events[i], &event);
      if (read.events.error.empty()) read.events.events.push_back(event);
    }
    first_event += static_cast<size_t>(events.getLength());
    line = end_line;
    at = end + 1;
  }
  if (!not_a_group.empty()) read.events.error = not_a_group;
  if (!read.events.error.empty()) read.events.events = {};
  return read;
}

// The text with each list left empty but for its newlines, so that the
// lines stay where they were; with one more newline in list `extra`'s.
std::string rest_of(const std::string& text, const std::vector<EventList>& lists,
                    std::optional<size_t> extra = std::nullopt) {
  std::string rest_text;
  size_t copied = 0;
  for (size_t index = 0; index < lists.size(); ++index) {
    const EventList& list = lists[index];
    rest_text.append(text, copied, list.open + 1 - copied);
    rest_text.append(static_cast<size_t>(
                         std::count(text.begin() + static_cast<std::ptrdiff_t>(list.open),
                                    text.begin() + static_cast<std::ptrdiff_t>(list.close), '\n')) +
                         (extra == index ? 1 : 0),
                     '\n');
    copied = list.close;
  }
  rest_text.append(text, copied, std::string::npos);
  return rest_text;
}

// Reads the scenario whose text, with its includes in place, is
// `config_text`; `include_error` is what include_files found wrong with it,
// the text being then what precedes that. Each device's events are read
// apart, in pieces, from the rest of the text, so that what a refused text
// costs is what an accepted one would; what is reported is what a reading of
// the text whole, in libconfig's order, meets first: a syntax error, the
// include or string that cannot be read, a literal that does not fit in 32
// bits, a setting of the wrong kind.
std::string load_text(const std::string& path, ConfigText& config_text,
                      const std::string& include_error, Scenario& result) {
  std::string& text = config_text.text;
  std::vector<EventList> lists = find_event_lists(text);
  // The lines of each list's brackets.
  std::vector<std::pair<int, int>> lines;
  int line = 1;
  size_t counted = 0;
  auto line_at = [&](size_t at) {
    line += static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                                        text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    counted = at;
    return line;
  };
  for (const EventList& list : lists) {
    int open_line = line_at(list.open);
    lines.emplace_back(open_line, line_at(list.close));
  }
  std::map<int, EventsReadApart> read_events;
  size_t failed = lists.size();  // the list with the first syntax error
  std::optional<SyntaxError> first;
  std::vector<ListRead> reads;
  reads.reserve(lists.size());
  for (size_t index = 0; index < lists.size() && failed == lists.size(); ++index) {
    reads.push_back(read_event_list(path, text, lists[index], lines[index].first));
    if (reads.back().syntax) {
      failed = index;
      first = reads.back().syntax;
    }
  }
  ConfigText rest;
  libconfig::Config config;
  // With no lists the rest is the whole text, which is not needed again.
  std::string rest_text;
  if (lists.empty())
    rest_text.swap(text);
  else
    rest_text = rest_of(text, lists);
  // As for a piece: the includes are in place, this scans the literals.
  (void)include_files(path, std::move(rest_text), kMaxScenarioBytes, rest);
  std::optional<SyntaxError> rest_error = parse_text(rest.text, config);
  if (rest_error && failed < lists.size()) {
    // The rest's error is before the list's when it is on an earlier line, or
    // on the line of the list's '(' but not of its ')'; on a line that holds
    // both, one more newline in the list moves it only when it is after.
    auto [open_line, close_line] = lines[failed];
    bool before = rest_error->line < open_line;
    if (rest_error->line == open_line && open_line < close_line) before = true;
    if (rest_error->line == open_line && open_line == close_line) {
      libconfig::Config moved;
      std::optional<SyntaxError> moved_error = parse_text(rest_of(text, lists, failed), moved);
      before = moved_error && moved_error->line == rest_error->line;
    }
    if (before) first = rest_error;
  } else if (rest_error) {
    first = rest_error;
  }
  std::string().swap(text);  // not needed past the parse
  std::string().swap(rest.text);
  if (!include_error.empty()) {
    if (first && first->line < config_text.stop_line)
      return config_text.where(first->line) + ": " + first->message;
    return include_error;
  }
  if (first) return config_text.where(first->line) + ": " + first->message;
  // Every setting is read: a literal anywhere that does not fit is an error.
  if (!config_text.wide.empty()) {
    const ConfigText::WideLiteral& wide = config_text.wide.front();
    std::string setting_path;
    auto in_list = std::find_if(lists.begin(), lists.end(), [&](const EventList& list) {
      return list.open < wide.offset && wide.offset < list.close;
    });
    if (in_list != lists.end()) {
      setting_path = reads[static_cast<size_t>(in_list - lists.begin())].wide_path.value_or("");
    } else if (!rest.wide.empty()) {
      const Setting* setting = integer_setting(rest, config, rest.wide.front().index);
      if (setting != nullptr) setting_path = printable_excerpt(setting->getPath());
    }
    return config_text.where(wide.line) + ": " + (setting_path.empty() ? "" : setting_path + ": ") +
           wide.text + " does not fit in 32 bits";
  }
  for (size_t index = 0; index < lists.size(); ++index)
    read_events[lists[index].device] = std::move(reads[index].events);
  ScenarioReader reader{.file = printable_excerpt(path),
                        .negative = negative_integers(rest, config),
                        .read_events = &read_events};
  return reader.scenario(config.getRoot(), &result);
}

std::string load_file(const std::string& path, Scenario& scenario) {
  std::string text;
  std::string why = read_regular_file(path, kMaxScenarioBytes, text).message;
  if (!why.empty()) return printable_excerpt(path) + ": cannot read the scenario file: " + why;
  size_t max_bytes = text.size() + kMaxIncludedBytes;
  ConfigText config_text;
  std::string error = include_files(path, std::move(text), max_bytes, config_text);
  Scenario result;
  error = load_text(path, config_text, error, result);
  if (!error.empty()) return error;
  scenario = std::move(result);
  return "";
}

}  // namespace

std::string load_scenario(const std::string& path, Scenario& scenario) {
  // A scenario is read whatever its size, so that the memory may run out on
  // the way: that is a scenario that cannot be used, as any other.
  try {
    return load_file(path, scenario);
  } catch (const std::bad_alloc&) {
    return printable_excerpt(path) + ": cannot read the scenario file: out of memory";
  } catch (const std::length_error&) {
    return printable_excerpt(path) + ": cannot read the scenario file: out of memory";
  }
}

}  // namespace tolvo::sim
