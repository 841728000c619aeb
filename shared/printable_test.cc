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

// An error line quotes at most kMaxQuotedBytes of a token, escaped, and says
// how long the whole was; what is short enough is shown as printable() shows it.
TEST(PrintableExcerpt, CutsLongTextAtACharacter) {
  const std::string limit(kMaxQuotedBytes, '7');
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"a\nb", "a\\x0ab"},
      {limit, limit},
      {limit + "8", limit + "... (201 bytes)"},
      {std::string(100 << 20, '9'), std::string(kMaxQuotedBytes, '9') + "... (104857600 bytes)"},
      // The cut falls before the two-byte character that it would split.
      {std::string(kMaxQuotedBytes - 1, 'a') + "\xc3\xa9",
       std::string(kMaxQuotedBytes - 1, 'a') + "... (201 bytes)"},
      {"\n" + limit, "\\x0a" + std::string(kMaxQuotedBytes - 1, '7') + "... (201 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable_excerpt(c.text), c.shown) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace tolvo
