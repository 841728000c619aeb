#include "record/scenario_text.h"

#include <charconv>
#include <cstring>

namespace tolvo::record {
namespace {

// The lines are made by hand rather than with a stream or printf: the writer
// has to keep up with the fastest device, and these are its inner loop.
void append_decimal(std::string& out, uint64_t value, int min_digits = 1) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 || n < min_digits);
  while (n > 0) out += digits[--n];
}

void append_hex(std::string& out, uint32_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += "0x";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

void append_hex(std::string& out, uint32_t value) {
  int digits = 1;
  while (digits < 8 && (value >> (digits * 4)) != 0) ++digits;
  append_hex(out, value, digits);
}

// The shortest text that reads back as the same float ("nan", "inf" too).
void append_float(std::string& out, uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

// libconfig's string escapes: a name with quotes or control characters reads
// back as it was.
void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      static const char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

RecordedEvent recorded(const input_event& event, int64_t since_start_ns) {
  RecordedEvent result;
  result.since_start_ns = since_start_ns;
  result.type = event.type;
  std::memcpy(result.words, reinterpret_cast<const unsigned char*>(&event) + 12,
              sizeof result.words);
  return result;
}

ScenarioText::ScenarioText(const connected_device_info& device, const Parameters& params) {
  text_ += "# Recorded by tolvo-record. Replay it with the simulated libtolvo:\n";
  text_ += "#   TOLVO_SIM_SCENARIO=FILE tolvo-sandbox\n";
  text_ += "devices = (\n  { id = ";
  append_hex(text_, device.id);
  text_ += "; address = ";
  append_hex(text_, device.address);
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
  text_ += "    events = (\n";
}

void ScenarioText::add(const RecordedEvent& event) {
  if (events_ > 0) add_line(pending_, true);
  pending_ = event;
  ++events_;
}

void ScenarioText::finish() {
  if (events_ > 0) add_line(pending_, false);
  text_ += "    ); }\n);\n";
}

void ScenarioText::add_line(const RecordedEvent& event, bool followed) {
  const uint64_t us =
      event.since_start_ns > 0 ? static_cast<uint64_t>(event.since_start_ns) / 1000 : 0;
  text_ += "      { after = ";
  append_decimal(text_, us / 1000);
  text_ += '.';
  append_decimal(text_, us % 1000, 3);
  text_ += "; type = ";
  append_decimal(text_, event.type);
  text_ += "; words = [ ";
  append_hex(text_, event.words[0], 8);
  text_ += ", ";
  append_hex(text_, event.words[1], 8);
  text_ += ", ";
  append_hex(text_, event.words[2], 8);
  text_ += " ]; }";
  if (followed) text_ += ',';
  if (event.type == EVENT_POINTER) {
    text_ += "  # x=";
    append_float(text_, event.words[0]);
    text_ += " y=";
    append_float(text_, event.words[1]);
  }
  text_ += '\n';
}

}  // namespace tolvo::record
