// Numbers as the programs print them: each way of writing one is here once,
// so that a console line, a trace line and a recording agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvo {

enum class HexStyle {
  lower,     // "1a": ids and addresses on the console, as --list prints them
  lower_0x,  // "0x1a": the simulator's trace
  upper_0x,  // "0x1A": scenarios, as they are written by hand
};

// The most that put_hex and put_decimal write.
constexpr size_t kMaxHexSize = 10;
constexpr size_t kMaxDecimalSize = 20;

// `value` in hexadecimal, at least `min_digits` digits (1 to 8) with zeros
// in front: "0x00000140" for 0x140 in upper_0x with 8 digits.
void append_hex(std::string& out, uint32_t value, HexStyle style = HexStyle::lower,
                int min_digits = 1);
std::string hex(uint32_t value, HexStyle style = HexStyle::lower);
// The same into a buffer with room for kMaxHexSize bytes at `at`; returns
// the end of what it wrote. For a line per event, built without a string.
char* put_hex(char* at, uint32_t value, HexStyle style = HexStyle::lower, int min_digits = 1);

// `value` in decimal, at least `min_digits` digits (1 to 20) with zeros in
// front: "007" for 7 with 3 digits.
void append_decimal(std::string& out, uint64_t value, int min_digits = 1);
// The same into a buffer with room for kMaxDecimalSize bytes at `at`.
char* put_decimal(char* at, uint64_t value, int min_digits = 1);

// "NAME (id 1a, address 2b)": a device as the status lines name it. `name`
// goes in as it is; outside text is made printable by the caller.
std::string device_line(std::string_view name, uint32_t id, uint32_t address);

}  // namespace tolvo
