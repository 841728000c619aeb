#include "record/scenario_text.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace tolvo::record {
namespace {

void append_hex(std::string& out, uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  int digits = 1;
  while (digits < 8 && (value >> (digits * 4)) != 0) ++digits;
  out += "0x";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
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

// One event's line is the writer's inner loop, which has to keep up with the
// fastest device: its numbers are made by hand rather than with a stream or
// printf, into a buffer, two digits at a time, with no check per character.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* put_decimal(char* at, uint64_t value, int min_digits = 1) {
  int digits = 1;
  for (uint64_t rest = value / 10; rest != 0; rest /= 10) ++digits;
  if (digits < min_digits) digits = min_digits;
  char* digit = at + digits;
  while (digit - at >= 2) {
    digit -= 2;
    std::memcpy(digit, kDigitPairs + 2 * (value % 100), 2);
    value /= 100;
  }
  if (digit > at) *at = static_cast<char>('0' + value % 10);
  return at + digits;
}

// "0x" and eight upper-case hex digits, all eight made at once: each nibble
// spread to a byte of its own, then turned into its digit.
char* put_word(char* at, uint32_t value) {
  uint64_t x = value;
  x = ((x & 0xFFFF0000u) << 16) | (x & 0x0000FFFFu);
  x = ((x & 0x0000FF000000FF00u) << 8) | (x & 0x000000FF000000FFu);
  x = ((x & 0x00F000F000F000F0u) << 4) | (x & 0x000F000F000F000Fu);
  // x now holds one nibble per byte, the most significant in the top byte.
  const uint64_t letters = ((x + 0x0606060606060606u) >> 4) & 0x0101010101010101u;
  x += 0x3030303030303030u + letters * 7;  // '0'..'9', and 'A'..'F' past them
  x = __builtin_bswap64(x);                // the top byte first in memory
  at[0] = '0';
  at[1] = 'x';
  std::memcpy(at + 2, &x, sizeof x);
  return at + 10;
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
  const uint64_t magnitude = static_cast<uint64_t>((scaled < 0 ? -scaled : scaled) + 0.5);
  if (scaled < 0 && magnitude != 0) *at++ = '-';
  at = put_decimal(at, magnitude / 10000);
  *at++ = '.';
  return put_decimal(at, magnitude % 10000, 4);
}

}  // namespace

RecordedEvent recorded(const input_event& event, int64_t since_start_ns) {
  RecordedEvent result;
  result.since_start_ns = since_start_ns;
  result.type = event.type;
  std::memcpy(result.words, reinterpret_cast<const unsigned char*>(&event) + EVENT_PAYLOAD_OFFSET,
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
    text_ += std::to_string(params[i].second);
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
  // Made in a buffer of its own, then appended once: the longest line, with
  // the largest numbers and two NaN-free floats of nine digits and more, is
  // well below its size.
  char line[192];
  char* at = line;
  auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  const uint64_t us =
      event.since_start_ns > 0 ? static_cast<uint64_t>(event.since_start_ns) / 1000 : 0;
  put("      { after = ");
  at = put_decimal(at, us / 1000);
  *at++ = '.';
  at = put_decimal(at, us % 1000, 3);
  put("; type = ");
  at = put_decimal(at, event.type);
  put("; words = [ ");
  at = put_word(at, event.words[0]);
  put(", ");
  at = put_word(at, event.words[1]);
  put(", ");
  at = put_word(at, event.words[2]);
  put(" ]; }");
  if (followed) *at++ = ',';
  if (event.type == EVENT_POINTER) {
    put("  # x=");
    at = put_float(at, event.words[0]);
    put(" y=");
    at = put_float(at, event.words[1]);
  }
  *at++ = '\n';
  text_.append(line, static_cast<size_t>(at - line));
}

}  // namespace tolvo::record
