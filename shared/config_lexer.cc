#include "shared/config_lexer.h"

#include <algorithm>

namespace tolvo {
namespace {

using Kind = ConfigToken::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

namespace config_lexer_detail {

// Where the "@include" directive that starts at line start `at` has its
// quote: after blanks, the word and at least one blank. 0 when none is there.
size_t directive_quote(std::string_view text, size_t at) {
  size_t word = at;
  while (word < text.size() && (text[word] == ' ' || text[word] == '\t')) ++word;
  if (word >= text.size() || text[word] != '@' || text.compare(word, 8, "@include") != 0) return 0;
  size_t quote = word + 8;
  while (quote < text.size() && (text[quote] == ' ' || text[quote] == '\t')) ++quote;
  if (quote == word + 8 || quote >= text.size() || text[quote] != '"') return 0;
  return quote;
}

}  // namespace config_lexer_detail

size_t first_nul(std::string_view text, const ConfigToken& token) {
  size_t nul = text.substr(0, token.end).find('\0', token.begin);
  return nul == std::string_view::npos ? token.end : nul;
}

// Out of line, as what a reader meets less often than the rest: inlined,
// next() would be too large to be inlined in its turn.
void ConfigLexer::lex_comment_or_string(ConfigToken& token) {
  using config_lexer_detail::ByteClass;
  using config_lexer_detail::kBytes;
  const size_t size = text_.size();
  auto to_newline = [&] {
    size_t newline = text_.find('\n', at_);
    token.closed = newline != std::string_view::npos;
    at_ = token.closed ? newline : size;
  };
  switch (config_lexer_detail::class_of(text_[at_])) {
    case ByteClass::kHash:
      token.kind = Kind::comment;
      to_newline();
      break;
    case ByteClass::kSlash:
      if (at_ + 1 < size && text_[at_ + 1] == '/') {
        token.kind = Kind::comment;
        to_newline();
      } else if (at_ + 1 < size && text_[at_ + 1] == '*') {
        token.kind = Kind::comment;
        size_t close = text_.find("*/", at_ + 2);
        token.closed = close != std::string_view::npos;
        size_t end = token.closed ? close + 2 : size;
        line_ +=
            static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(at_),
                                        text_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
        at_ = end;
      } else {
        ++at_;
      }
      break;
    case ByteClass::kQuote: {
      token.kind = Kind::string;
      size_t i = at_ + 1;
      for (; i < size; ++i) {
        if (!kBytes.ends_string_run[config_lexer_detail::byte(text_[i])]) continue;
        if (text_[i] == '"') break;
        if (text_[i] == '\\' && i + 1 < size) ++i;
        line_ += text_[i] == '\n';
      }
      token.closed = i < size;
      at_ = token.closed ? i + 1 : size;
      break;
    }
    default:
      break;
  }
}

// The end of the numeric token at `at`, as libconfig's scanner takes the
// longest of its integer, 64-bit, hex and float patterns; `at` itself when
// none starts there.
size_t ConfigLexer::number_end(size_t at, ConfigToken& token) const {
  auto at_or_nul = [&](size_t i) { return i < text_.size() ? text_[i] : '\0'; };
  auto digits_from = [&](size_t i) {
    while (is_digit(at_or_nul(i))) ++i;
    return i;
  };
  auto long_suffix_from = [&](size_t i) {
    if (at_or_nul(i) != 'L') return i;
    return at_or_nul(i + 1) == 'L' ? i + 2 : i + 1;
  };
  // An exponent, or `i` itself when none is complete there.
  auto exponent_from = [&](size_t i) {
    if (at_or_nul(i) != 'e' && at_or_nul(i) != 'E') return i;
    size_t digits = i + 1;
    if (at_or_nul(digits) == '-' || at_or_nul(digits) == '+') ++digits;
    size_t end = digits_from(digits);
    return end > digits ? end : i;
  };
  auto integer = [&](size_t end) {
    size_t with_suffix = long_suffix_from(end);
    token.kind = Kind::integer;
    token.long_suffix = with_suffix > end;
    return with_suffix;
  };
  size_t start = at;
  bool has_sign = text_[at] == '-' || text_[at] == '+';
  if (has_sign) ++start;
  if (!has_sign && at_or_nul(start) == '0' &&
      (at_or_nul(start + 1) == 'x' || at_or_nul(start + 1) == 'X') &&
      is_hex_digit(at_or_nul(start + 2))) {
    size_t end = start + 2;
    while (is_hex_digit(at_or_nul(end))) ++end;
    return integer(end);
  }
  size_t integer_end = digits_from(start);
  if (at_or_nul(integer_end) == '.') {
    token.kind = Kind::floating;
    return exponent_from(digits_from(integer_end + 1));
  }
  if (integer_end == start) return at;
  size_t exponent_end = exponent_from(integer_end);
  if (exponent_end > integer_end) {
    token.kind = Kind::floating;
    return exponent_end;
  }
  return integer(integer_end);
}

}  // namespace tolvo
