#include "shared/printable.h"

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(Printable, EscapesControlCharactersOnly) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"Vekta board", "Vekta board"},
      {"", ""},
      {"a\\x41 \"q\"", "a\\x41 \"q\""},  // a backslash already in the text stays
      {"board\n* Settings file saved", "board\\x0a* Settings file saved"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\t\r\x7f", "\\x09\\x0d\\x7f"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // bytes above 0x7f are not controls
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace tolvo
