#include "record/scenario_text.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "driver/events.h"
#include "shared/format.h"
#include "shared/printable.h"

namespace tolvo::record {
namespace {

// libconfig's string escapes: a name with quotes or control characters reads
// back as it was.
// A "*/" comes out as "*\x2f": the recorder writes the text first inside a
// comment, which it would end.
void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '/' && out.back() == '*') {
      out += "\\x2f";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      append_hex(out, c, HexStyle::lower, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The position for a person to read, to four decimals. The exact bits are in
// the words; a value too large for that, NaN or infinity shows as to_chars
// writes it.
char* put_float(char* at, uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  const double v = value;
  if (!(v > -1e9 && v < 1e9)) return std::to_chars(at, at + 32, value).ptr;
  const double scaled = v * 1e4;
  // Half up on the magnitude, as recordings have always been written (llround
  // rounds 0.49999999999999994 otherwise).
  // NOLINTNEXTLINE(bugprone-incorrect-roundings)
  const uint64_t magnitude = static_cast<uint64_t>((scaled < 0 ? -scaled : scaled) + 0.5);
  if (scaled < 0 && magnitude != 0) *at++ = '-';
  at = put_decimal(at, magnitude / 10000);
  *at++ = '.';
  return put_decimal(at, magnitude % 10000, 4);
}

// Nanoseconds as milliseconds to the microsecond, "1234.567"; before 0 is 0.
char* put_milliseconds(char* at, int64_t ns) {
  const uint64_t us = ns > 0 ? static_cast<uint64_t>(ns) / 1000 : 0;
  at = put_decimal(at, us / 1000);
  *at++ = '.';
  return put_decimal(at, us % 1000, 3);
}

char* put_text(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// An event's line up to its end.
char* put_body(char* at, const RecordedEvent& event) {
  at = put_text(at, "      { after = ");
  at = put_milliseconds(at, event.since_start_ns);
  at = put_text(at, "; type = ");
  at = put_decimal(at, event.type);
  at = put_text(at, "; words = [ ");
  at = put_hex(at, event.words[0], HexStyle::upper_0x, 8);
  at = put_text(at, ", ");
  at = put_hex(at, event.words[1], HexStyle::upper_0x, 8);
  at = put_text(at, ", ");
  at = put_hex(at, event.words[2], HexStyle::upper_0x, 8);
  return put_text(at, " ]; }");
}

// An event's line end: a comma when another follows, the position of a
// pointer event, the newline.
char* put_ending(char* at, const RecordedEvent& event, bool followed) {
  if (followed) *at++ = ',';
  if (event.type == EVENT_POINTER) {
    at = put_text(at, "  # x=");
    at = put_float(at, event.words[0]);
    at = put_text(at, " y=");
    at = put_float(at, event.words[1]);
  }
  *at++ = '\n';
  return at;
}

// One line of a comment: outside text made printable, and its "*/" broken.
std::string comment_line(std::string_view label, std::string_view text) {
  std::string shown = printable(text);
  for (size_t at = shown.find("*/"); at != std::string::npos; at = shown.find("*/", at))
    shown.replace(at + 1, 1, "\\x2f");
  return "# " + std::string(label) + ": " + shown + "\n";
}

}  // namespace

std::string shell_words(const std::vector<std::string>& args) {
  std::string words;
  for (const std::string& arg : args) {
    if (!words.empty()) words += ' ';
    const bool plain = !arg.empty() && arg.find_first_not_of(
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                           "0123456789%+,-./:=@_") == std::string::npos;
    if (plain) {
      words += arg;
      continue;
    }
    words += '\'';
    for (char c : arg) words += c == '\'' ? std::string("'\\''") : std::string(1, c);
    words += '\'';
  }
  return words;
}

std::string info_comments(const RecordingInfo& info) {
  return comment_line("Program", info.program) + comment_line("Started", info.started) +
         comment_line("Host", info.host) +
         comment_line("Device", "id " + hex(info.device.id) + ", address " +
                                    hex(info.device.address) + ", name " + info.device.name) +
         comment_line("Command line", shell_words(info.command_line));
}

RecordedEvent recorded(const input_event& event, int64_t since_start_ns) {
  RecordedEvent result;
  result.since_start_ns = since_start_ns;
  result.type = event.type;
  std::memcpy(result.words, reinterpret_cast<const unsigned char*>(&event) + EVENT_PAYLOAD_OFFSET,
              sizeof result.words);
  return result;
}

ScenarioText::ScenarioText(const connected_device_info& device, const Parameters& params,
                           const std::string& comments) {
  text_ += "# Recorded by tolvo-record. Replay it with the simulated libtolvo:\n";
  text_ += "#   TOLVO_SIM_SCENARIO=FILE tolvo-sandbox\n";
  text_ += comments;
  text_ += "devices = (\n  { id = ";
  append_hex(text_, device.id, HexStyle::upper_0x);
  text_ += "; address = ";
  append_hex(text_, device.address, HexStyle::upper_0x);
  text_ += "; name = ";
  append_quoted(text_, device.name);
  text_ += ";\n    params = (";
  for (size_t i = 0; i < params.size(); ++i) {
    text_ += i == 0 ? " { name = " : ",\n               { name = ";
    append_quoted(text_, params[i].first);
    text_ += "; value = ";
    append_decimal(text_, params[i].second);
    text_ += "; }";
  }
  text_ += params.empty() ? ");\n" : " );\n";
  // `after` in milliseconds to the microsecond; each event's words as sent.
  events_at_ = text_.size();
  text_ += "    events = (\n";
}

void ScenarioText::add(const RecordedEvent& event) {
  // The line before's end and this one's body, made in a buffer of their own
  // and appended at once: the longest, with the largest numbers and two
  // NaN-free floats of nine digits and more, is well below its size.
  char line[224];
  char* at = line;
  if (events_ > 0) at = put_ending(at, pending_, true);
  at = put_body(at, event);
  text_.append(line, static_cast<size_t>(at - line));
  pending_ = event;
  ++events_;
}

void ScenarioText::give_room(std::string spent) {
  if (!text_.empty() || spent.capacity() <= text_.capacity()) return;
  spent.clear();
  text_.swap(spent);
}

void ScenarioText::add_presence(int64_t since_init_ns, std::optional<uint32_t> status) {
  std::string step = presence_.empty() ? "    presence = ( { at = " : ",\n                 { at = ";
  char at[32];
  step.append(at, static_cast<size_t>(put_milliseconds(at, since_init_ns) - at));
  if (status) {
    step += "; status = ";
    append_decimal(step, *status);
    step += "; }";
  } else {
    step += "; absent = true; }";
  }
  presence_ += step;
  if (presence_ahead_) new_steps_ += step;
}

std::string ScenarioText::presence_section(size_t blanks) const {
  return presence_ + std::string(blanks, ' ') + " );\n";
}

std::string ScenarioText::closing() const {
  char ending[96];
  std::string closing(ending, events_ > 0 ? put_ending(ending, pending_, false) - ending : 0);
  if (presence_.empty() || presence_ahead_) return closing + "    ); }\n);\n";
  return closing + "    );\n" + presence_ + " ); }\n);\n";
}

void ScenarioText::finish() { text_ += closing(); }

}  // namespace tolvo::record
