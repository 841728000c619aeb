#include "shared/format.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tolvo {
namespace {

TEST(Format, HexInEachStyle) {
  struct Case {
    uint32_t value;
    HexStyle style;
    int min_digits;
    const char* text;
  };
  const Case cases[] = {
      {0, HexStyle::lower, 1, "0"},
      {0x1a, HexStyle::lower, 1, "1a"},
      {0xB8C000E, HexStyle::lower, 1, "b8c000e"},
      {0xFFFFFFFF, HexStyle::lower, 1, "ffffffff"},
      {0x1a, HexStyle::lower_0x, 1, "0x1a"},
      {0, HexStyle::lower_0x, 1, "0x0"},
      {0xABCDEF01, HexStyle::lower_0x, 1, "0xabcdef01"},
      {0x1a, HexStyle::upper_0x, 1, "0x1A"},
      {0xB8C000E, HexStyle::upper_0x, 1, "0xB8C000E"},
      // Zeros in front up to the width; a value that is wider keeps its digits.
      {0, HexStyle::upper_0x, 8, "0x00000000"},
      {0x140, HexStyle::upper_0x, 8, "0x00000140"},
      {0x3F000000, HexStyle::upper_0x, 8, "0x3F000000"},
      {0xFFFFFFFF, HexStyle::upper_0x, 8, "0xFFFFFFFF"},
      {0x7, HexStyle::lower, 2, "07"},
      {0x7f, HexStyle::lower, 2, "7f"},
      {0x123, HexStyle::lower, 2, "123"},
      // Widths outside 1 to 8 are taken as the nearest of them.
      {0x5, HexStyle::lower, 0, "5"},
      {0x5, HexStyle::lower_0x, 12, "0x00000005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "before ";
    append_hex(out, c.value, c.style, c.min_digits);
    EXPECT_EQ(out, std::string("before ") + c.text);
    if (c.min_digits == 1) {
      EXPECT_EQ(hex(c.value, c.style), c.text);
    }
  }
  // Every digit in every place, against printf.
  for (uint32_t place = 0; place < 8; ++place) {
    for (uint32_t digit = 0; digit < 16; ++digit) {
      const uint32_t value = digit << (4 * place) | 0x10000000u >> (4 * place);
      char expected[16];
      std::snprintf(expected, sizeof expected, "0x%08X", value);
      std::string out;
      append_hex(out, value, HexStyle::upper_0x, 8);
      EXPECT_EQ(out, expected);
      std::snprintf(expected, sizeof expected, "%x", value);
      EXPECT_EQ(hex(value), expected);
    }
  }
}

TEST(Format, DecimalWithZerosInFront) {
  struct Case {
    uint64_t value;
    int min_digits;
    const char* text;
  };
  const Case cases[] = {
      {0, 1, "0"},
      {7, 1, "7"},
      {7, 3, "007"},
      {1234, 3, "1234"},
      {0, 4, "0000"},
      {500, 4, "0500"},
      {18446744073709551615u, 1, "18446744073709551615"},
      {1, 0, "1"},
      {1, 25, "00000000000000000001"},  // 20 digits at most
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "n=";
    append_decimal(out, c.value, c.min_digits);
    EXPECT_EQ(out, std::string("n=") + c.text);
  }
}

// The buffer forms write at most their stated sizes and say where they end.
TEST(Format, IntoABufferAtMostTheMostSize) {
  char text[kMaxHexSize + kMaxDecimalSize];
  EXPECT_EQ(put_hex(text, 0xFFFFFFFF, HexStyle::upper_0x, 8), text + kMaxHexSize);
  EXPECT_EQ(put_hex(text, 0xFFFFFFFF, HexStyle::lower_0x, 12), text + kMaxHexSize);
  EXPECT_EQ(std::string_view(text, kMaxHexSize), "0xffffffff");
  EXPECT_EQ(put_decimal(text, 18446744073709551615u, 30), text + kMaxDecimalSize);
  EXPECT_EQ(put_decimal(text, 0, 0), text + 1);
  char* end = put_decimal(put_hex(text, 0xAB, HexStyle::lower), 9, 2);
  EXPECT_EQ(std::string_view(text, static_cast<size_t>(end - text)), "ab09");
}

TEST(Format, DeviceLine) {
  EXPECT_EQ(device_line("Vekta board", 0xB8C000E, 0x1A), "Vekta board (id b8c000e, address 1a)");
  EXPECT_EQ(device_line("", 0, 0xFFFFFFFF), " (id 0, address ffffffff)");
}

}  // namespace
}  // namespace tolvo
