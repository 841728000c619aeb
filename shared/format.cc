#include "shared/format.h"

#include <algorithm>
#include <charconv>

namespace tolvo {

char* put_hex(char* at, uint32_t value, HexStyle style, int min_digits) {
  const char* digits = style == HexStyle::upper_0x ? "0123456789ABCDEF" : "0123456789abcdef";
  if (style != HexStyle::lower) {
    *at++ = '0';
    *at++ = 'x';
  }
  int count = 1;
  while (count < 8 && value >> (4 * count) != 0) ++count;
  count = std::max(count, std::clamp(min_digits, 1, 8));
  for (int place = count - 1; place >= 0; --place) *at++ = digits[(value >> (4 * place)) & 0xF];
  return at;
}

void append_hex(std::string& out, uint32_t value, HexStyle style, int min_digits) {
  char text[kMaxHexSize];
  out.append(text, static_cast<size_t>(put_hex(text, value, style, min_digits) - text));
}

std::string hex(uint32_t value, HexStyle style) {
  std::string text;
  append_hex(text, value, style);
  return text;
}

char* put_decimal(char* at, uint64_t value, int min_digits) {
  const int width = std::min(min_digits, 20);
  int digits = 1;
  for (uint64_t rest = value; rest >= 10 && digits < width; rest /= 10) ++digits;
  for (; digits < width; ++digits) *at++ = '0';
  return std::to_chars(at, at + kMaxDecimalSize, value).ptr;
}

void append_decimal(std::string& out, uint64_t value, int min_digits) {
  char text[kMaxDecimalSize];
  out.append(text, static_cast<size_t>(put_decimal(text, value, min_digits) - text));
}

std::string device_line(std::string_view name, uint32_t id, uint32_t address) {
  std::string line(name);
  line += " (id ";
  append_hex(line, id);
  line += ", address ";
  append_hex(line, address);
  line += ')';
  return line;
}

}  // namespace tolvo
