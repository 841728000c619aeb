// The tokens of libconfig's text, as its scanner takes them: the one reading
// of strings, comments, literals and @include lines that the settings loader
// and the simulator's scenario reader share, so that where a string or a
// comment ends is decided in one place.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvo {

// A token of the text; the blanks between them (' ', '\t', '\r', '\f') and
// the newlines are none, but they count for `line`.
struct ConfigToken {
  enum class Kind : unsigned char {
    end,          // no more text
    comment,      // '#' or "//" up to the newline, which is left out; "/*" to "*/"
    string,       // from its quote up to the closing one, both included
    integer,      // decimal or 0x hex, with its sign and its L or LL suffix
    floating,     // with its sign
    name,         // [A-Za-z*][-A-Za-z0-9_*]*, true and false included
    punctuation,  // one of = : ; , ( ) [ ] { }
    include,      // at the start of a line: blanks, "@include" and blanks up to a quote
    nul,          // a NUL byte outside a string or a comment
    other,        // a run of bytes that start none of the above
  };
  Kind kind = Kind::end;
  // A string or block comment that the text ends in, a line comment that it
  // ends without a newline: false.
  bool closed = true;
  bool long_suffix = false;  // an integer written with L or LL
  size_t begin = 0;
  size_t end = 0;
  int line = 1;  // the line that it starts on
};

namespace config_lexer_detail {

// What a byte can start, looked up rather than compared, as the lexer looks
// at every byte of a text that may be hundreds of megabytes long.
enum ByteClass : unsigned char {
  kOther,
  kNewline,
  kBlank,
  kHash,
  kSlash,
  kQuote,
  kNul,
  kNumberStart,  // a digit, or a sign or a point that may start a number
  kNameStart,
  kPunctuation,
};

constexpr unsigned char byte(char c) { return static_cast<unsigned char>(c); }

struct ByteTables {
  ByteClass start[256] = {};
  bool in_name[256] = {};          // what libconfig takes into a name after its first byte
  bool ends_string_run[256] = {};  // what a string's scan stops at
  // By what a reader wants (TokensWanted), the bytes that are skipped one by
  // one: blanks, and for a reader of brackets the bytes of names, literals,
  // NULs and other text, for a reader of literals punctuation, other text and the
  // letters of names (what follows a name's byte is a name's too).
  bool skipped[4][256] = {};
  constexpr ByteTables() {
    for (int c = '0'; c <= '9'; ++c) start[c] = kNumberStart;
    start[byte('-')] = start[byte('+')] = start[byte('.')] = kNumberStart;
    for (int c = 'a'; c <= 'z'; ++c) start[c] = start[c - 'a' + 'A'] = kNameStart;
    start[byte('*')] = kNameStart;
    for (char c : {'=', ':', ';', ',', '(', ')', '[', ']', '{', '}'}) start[byte(c)] = kPunctuation;
    start[byte(' ')] = start[byte('\t')] = start[byte('\r')] = start[byte('\f')] = kBlank;
    start[byte('\n')] = kNewline;
    start[byte('#')] = kHash;
    start[byte('/')] = kSlash;
    start[byte('"')] = kQuote;
    start[0] = kNul;
    for (int c = 'a'; c <= 'z'; ++c) in_name[c] = in_name[c - 'a' + 'A'] = true;
    for (int c = '0'; c <= '9'; ++c) in_name[c] = true;
    in_name[byte('_')] = in_name[byte('-')] = in_name[byte('*')] = true;
    ends_string_run[byte('"')] = ends_string_run[byte('\\')] = ends_string_run[byte('\n')] =
        ends_string_run[0] = true;
    for (auto& wanted : skipped)
      for (char c : {' ', '\t', '\r', '\f'}) wanted[byte(c)] = true;
    for (int c = 0; c < 256; ++c) {
      bool other = start[c] == kOther;
      skipped[2][c] = skipped[2][c] || other || start[c] == kNul || start[c] == kNameStart ||
                      start[c] == kNumberStart || in_name[c];
      skipped[3][c] = skipped[3][c] || other || start[c] == kPunctuation || start[c] == kNameStart;
    }
  }
};
inline constexpr ByteTables kBytes;

inline ByteClass class_of(char c) { return kBytes.start[byte(c)]; }

size_t directive_quote(std::string_view text, size_t at);

}  // namespace config_lexer_detail

// The tokens that a reader is handed, the others being skipped as blanks
// are, for speed: the readers take every token of texts of hundreds of
// megabytes.
enum class TokensWanted {
  all,
  // Names, punctuation, strings and comments; a literal, which holds none of
  // these, is taken as `other`, up to the end of the name characters, points
  // and plus signs that follow its first byte.
  structure,
  // As for structure, without the names, the literals and the other bytes.
  brackets,
  // Strings, comments, literals, NUL bytes and directives. In a text that
  // libconfig refuses, a digit or a minus sign right after a literal or a
  // '_' may be taken for a name's, where `all` would start a literal there.
  literals,
};

// Reads `text` token by token, from `from` on. `line` is the line number of
// `from`, and `line_start` whether it starts a line, where an @include may.
class ConfigLexer {
 public:
  explicit ConfigLexer(std::string_view text, size_t from = 0, int line = 1, bool line_start = true,
                       TokensWanted wanted = TokensWanted::all)
      : text_(text), at_(from), line_(line), line_start_(line_start), wanted_(wanted) {}

  ConfigToken next();

  // The line that the next token starts on.
  int line() const { return line_; }

 private:
  void lex_comment_or_string(ConfigToken& token);
  size_t number_end(size_t at, ConfigToken& token) const;

  std::string_view text_;
  size_t at_;
  int line_;
  bool line_start_;
  TokensWanted wanted_;
};

// The first NUL byte within `token` of `text`, or its end when it holds none.
size_t first_nul(std::string_view text, const ConfigToken& token);

// Inline: the readers take every token of texts of hundreds of megabytes.
inline ConfigToken ConfigLexer::next() {
  using namespace config_lexer_detail;
  using Kind = ConfigToken::Kind;
  ConfigToken token;
  const size_t size = text_.size();
  auto run_of = [&](ByteClass wanted) {
    while (++at_ < size && class_of(text_[at_]) == wanted) continue;
  };
  // A literal where its value does not matter.
  auto skip_word = [&] {
    while (++at_ < size &&
           (kBytes.in_name[byte(text_[at_])] || text_[at_] == '.' || text_[at_] == '+'))
      continue;
  };
  // A reader of brackets or of literals is handed no `other` token either:
  // what the tables do not skip of it is a '/' or a sign alone.
  const bool hands_other = wanted_ == TokensWanted::all || wanted_ == TokensWanted::structure;
  for (;;) {
    token = ConfigToken{};
    // Blanks and newlines are skipped here rather than handed out: no reader
    // looks at them, and they are half of the tokens of an indented file.
    for (;;) {
      token.begin = at_;
      token.line = line_;
      if (at_ >= size) return token;
      // A directive holds no bracket: a reader of brackets skips it as text.
      if (line_start_ && wanted_ != TokensWanted::brackets) {
        line_start_ = false;
        size_t quote = directive_quote(text_, at_);
        if (quote != 0) {
          token.kind = Kind::include;
          token.end = at_ = quote;
          return token;
        }
      }
      line_start_ = false;
      const bool* skipped = kBytes.skipped[static_cast<int>(wanted_)];
      if (text_[at_] == '\n') {
        ++at_;
        ++line_;
        line_start_ = true;
      } else if (skipped[byte(text_[at_])]) {
        while (++at_ < size && skipped[byte(text_[at_])]) continue;
      } else if (wanted_ == TokensWanted::literals && kBytes.in_name[byte(text_[at_])] && at_ > 0 &&
                 kBytes.in_name[byte(text_[at_ - 1])]) {
        // A digit or a minus sign within a name. (Or after a literal or a '_',
        // which only a text that libconfig refuses has: its syntax error comes
        // before any literal's value.)
        while (++at_ < size && kBytes.in_name[byte(text_[at_])]) continue;
      } else {
        break;
      }
    }
    token.kind = Kind::other;
    switch (class_of(text_[at_])) {
      case kOther:
        run_of(kOther);
        break;
      case kNewline:
      case kBlank:  // skipped above
      case kPunctuation:
        token.kind = Kind::punctuation;
        ++at_;
        break;
      case kNul:
        token.kind = Kind::nul;
        ++at_;
        break;
      case kNameStart:
        token.kind = Kind::name;
        while (++at_ < size && kBytes.in_name[byte(text_[at_])]) continue;
        break;
      case kHash:
      case kSlash:
      case kQuote:
        lex_comment_or_string(token);
        break;
      case kNumberStart: {
        if (wanted_ == TokensWanted::structure) {
          skip_word();
          break;
        }
        size_t end = number_end(at_, token);
        at_ = end == at_ ? at_ + 1 : end;
        break;
      }
    }
    if (token.kind == Kind::other && !hands_other) continue;
    token.end = at_;
    return token;
  }
}

}  // namespace tolvo
