#include "shared/config_lexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>

namespace tolvo {
namespace {

using namespace std::string_literals;

// The tokens of `text`, one "kind[text]" each; "line N:"
// before the first token of each line after the first, "(open)" after a
// string or a comment that the text ends in.
using Kind = ConfigToken::Kind;

// With `kinds`, only the tokens of those kinds are shown.
std::string tokens_of(const std::string& text, TokensWanted wanted = TokensWanted::all,
                      std::initializer_list<Kind> kinds = {}) {
  static const char* const kNames[] = {"end",  "comment", "string",  "integer", "float",
                                       "name", "punct",   "include", "nul",     "other"};
  std::string shown;
  ConfigLexer lexer(text, 0, 1, true, wanted);
  int line = 1;
  for (ConfigToken token = lexer.next(); token.kind != Kind::end; token = lexer.next()) {
    EXPECT_LT(token.begin, token.end);
    if (kinds.size() != 0 && std::find(kinds.begin(), kinds.end(), token.kind) == kinds.end())
      continue;
    if (token.line != line) shown.append("line ").append(std::to_string(token.line)).append(": ");
    line = token.line;
    shown += kNames[static_cast<int>(token.kind)];
    shown.append("[").append(text, token.begin, token.end - token.begin).append("]");
    if (token.long_suffix) shown += "(L)";
    if (!token.closed) shown += "(open)";
    shown += " ";
  }
  return shown;
}

TEST(ConfigLexer, TakesTheTokensThatLibconfigTakes) {
  struct Case {
    std::string text;
    std::string tokens;
  } cases[] = {
      {"", ""},
      {"a = 1;", "name[a] punct[=] integer[1] punct[;] "},
      {"x: (1, {y=[2]});",
       "name[x] punct[:] punct[(] integer[1] punct[,] punct[{] name[y] punct[=] punct[[] "
       "integer[2] punct[]] punct[}] punct[)] punct[;] "},
      // Names take their digits and minus signs: no number starts in one.
      {"a-4294967296 *b9_c", "name[a-4294967296] name[*b9_c] "},
      {"true false", "name[true] name[false] "},
      // Literals, their signs and suffixes, as the longest pattern takes them.
      {"-5 +7 0x1Fg 00x1", "integer[-5] integer[+7] integer[0x1F] name[g] integer[00] name[x1] "},
      {"1L 2LL 3LLL 0xffL",
       "integer[1L](L) integer[2LL](L) integer[3LL](L) name[L] "
       "integer[0xffL](L) "},
      {"1.5 .5 5. -.5e-3 1e10 1.e5x 1e 1e+",
       "float[1.5] float[.5] float[5.] float[-.5e-3] "
       "float[1e10] float[1.e5] name[x] integer[1] name[e] "
       "integer[1] name[e] other[+] "},
      // A hex literal has no sign; a lone point is a float, as the pattern allows.
      {"-0x10 - .", "integer[-0] name[x10] other[-] float[.] "},
      // Strings: escapes, comment marks and newlines inside.
      {R"(s = "a\"b" "/* */" "# x" "\\")",
       R"(name[s] punct[=] string["a\"b"] string["/* */"] string["# x"] string["\\"] )"},
      {"\"two\nlines\" x", "string[\"two\nlines\"] line 2: name[x] "},
      {"\"no end", "string[\"no end](open) "},
      {"\"no end\\", "string[\"no end\\](open) "},
      {"\"a\0b\"\0"s, "string[\"a\0b\"] nul[\0] "s},
      // Comments: up to a newline, or from /* to */ whatever is inside.
      {"# a \"b\n1", "comment[# a \"b] line 2: integer[1] "},
      {"a // x", "name[a] comment[// x](open) "},
      {"/* \"*/ \"x\" */", "comment[/* \"*/] string[\"x\"] name[*] other[/] "},
      {"/* a\nb */ c", "comment[/* a\nb */] line 2: name[c] "},
      {"/* no end\n", "comment[/* no end\n](open) "},
      {"a / b", "name[a] other[/] name[b] "},
      // A directive starts a line; anywhere else '@' is a byte like another.
      {"@include \"f\"\n \t@include\t\"g\" x",
       "include[@include ] string[\"f\"] line 2: include[ \t@include\t] string[\"g\"] name[x] "},
      {"a = 1; @include \"f\"",
       "name[a] punct[=] integer[1] punct[;] other[@] name[include] "
       "string[\"f\"] "},
      {"@include\"f\" @includex \"f\"",
       "other[@] name[include] string[\"f\"] other[@] name[includex] string[\"f\"] "},
      {"@include \"no end", "include[@include ] string[\"no end](open) "},
      {"/*\n*/@include \"f\"", "comment[/*\n*/] line 2: other[@] name[include] string[\"f\"] "},
      {"$%\xc3\xa9 _", "other[$%\xc3\xa9] other[_] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokens_of(c.text), c.tokens);
    // A reader that wants fewer tokens is handed the same ones, no others.
    const std::initializer_list<Kind> literals = {Kind::comment,  Kind::string,  Kind::integer,
                                                  Kind::floating, Kind::include, Kind::nul};
    EXPECT_EQ(tokens_of(c.text, TokensWanted::literals),
              tokens_of(c.text, TokensWanted::all, literals));
    const std::initializer_list<Kind> structure = {Kind::comment, Kind::string, Kind::punctuation};
    // A directive holds no bracket: a reader of brackets takes it for text.
    if (c.text.find("@include") == std::string::npos) {
      EXPECT_EQ(tokens_of(c.text, TokensWanted::brackets),
                tokens_of(c.text, TokensWanted::all, structure));
    }
  }
}

// A lexer started inside a text reads on from there, with its line, and takes
// a directive only where it is told that a line starts.
TEST(ConfigLexer, StartsWhereItIsTold) {
  const std::string text = "x = (\n1,\n@include \"a\"\n)";
  ConfigLexer inside(text, 6, 2, false);
  ConfigToken token = inside.next();
  EXPECT_EQ(token.kind, Kind::integer);
  EXPECT_EQ(token.begin, 6u);
  EXPECT_EQ(token.line, 2);
  EXPECT_EQ(inside.next().kind, Kind::punctuation);
  token = inside.next();
  EXPECT_EQ(token.kind, Kind::include);
  EXPECT_EQ(token.line, 3);
  ConfigLexer mid_line(text, 9, 3, false);
  EXPECT_EQ(mid_line.next().kind, Kind::other);
  ConfigLexer line_start(text, 9, 3, true);
  EXPECT_EQ(line_start.next().kind, Kind::include);
}

TEST(ConfigLexer, FindsTheFirstNulOfAToken) {
  const std::string text = "\"ab\0c\0\" \"abc\""s;
  ConfigLexer lexer(text);
  ConfigToken first = lexer.next();
  EXPECT_EQ(first_nul(text, first), 3u);
  lexer.next();
  ConfigToken second = lexer.next();
  EXPECT_EQ(first_nul(text, second), second.end);
}

}  // namespace
}  // namespace tolvo
