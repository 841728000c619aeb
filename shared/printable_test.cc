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

TEST(PrintableUtf8, EscapesWhatIsNotValidUtf8AndCutsWithAMark) {
  struct Case {
    std::string text;
    size_t max_bytes;
    std::string shown;
  };
  const std::string ellipsis = "\xe2\x80\xa6";
  const Case cases[] = {
      {"Vekta board", 64, "Vekta board"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 64,
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\nb\x1b[1m", 64, "a\\x0ab\\x1b[1m"},
      {"\xff\xfe", 64, "\\xff\\xfe"},
      {"caf\xc3", 64, "caf\\xc3"},                       // a character cut short
      {"\xc0\xaf", 64, "\\xc0\\xaf"},                    // an overlong "/"
      {"\xed\xa0\x80", 64, "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", 64, "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xe2\x82", 64, "\\xe2\\x82"},
      {"0123456789", 10, "0123456789"},  // exactly fits: no mark
      {"0123456789a", 10, "0123456" + ellipsis},
      // Cut at the end of a character or an escape, never inside one.
      {"012345\xc3\xa9xyz", 10, "012345" + ellipsis},
      {"01234\n6789", 10, "01234" + ellipsis},
      {std::string(size_t{5} * 1024, 'n'), 256, std::string(253, 'n') + ellipsis},
  };
  for (const Case& c : cases) {
    const std::string shown = printable_utf8(c.text, c.max_bytes);
    EXPECT_EQ(shown, c.shown) << c.text;
    EXPECT_LE(shown.size(), c.max_bytes) << c.text;
  }
}

}  // namespace
}  // namespace tolvo
