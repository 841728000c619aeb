#include "shared/address.h"

#include <charconv>
#include <sstream>
#include <type_traits>

namespace tolvo {

// Extracting straight into a 32-bit unsigned lets the stream clamp a too large
// number to 0xffffffff (a 64-bit type would keep the excess bits), and a
// negative number wraps as strtoul's does ("-1" gives 0xffffffff). Nothing
// readable, or nothing at all, leaves the 0.
uint32_t parse_address(const char* text) {
  static_assert(std::is_same_v<uint32_t, unsigned int>, "read as the library's unsigned");
  uint32_t address = 0;
  std::istringstream in(text);
  in >> std::hex >> address;
  return address;
}

std::optional<uint32_t> read_address(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  // from_chars takes no sign, blank or prefix of its own, and tells an
  // overflow apart.
  uint32_t address = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), address, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return address;
}

}  // namespace tolvo
