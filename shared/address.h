// A device address as the command line gives it, read the way "--run" reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvo {

// Hex digits with an optional 0x prefix and leading blanks; reading stops at
// the first non-digit. A number too large for 32 bits gives 0xffffffff, and
// nothing readable gives 0: an address argument is never refused.
uint32_t parse_address(const char* text);

// The strict reading, for a program that may refuse its operand: hex digits
// with an optional 0x prefix and nothing else, at most 32 bits. Nothing when
// the text is not such a number.
std::optional<uint32_t> read_address(std::string_view text);

}  // namespace tolvo
