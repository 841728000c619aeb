// The tokens of libconfig's text, as its scanner takes them: the one reading
// of strings, comments, literals and @include lines that the settings loader
// and the simulator's scenario reader share, so that where a string or a
// comment ends is decided in one place.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvo {

struct ConfigToken {
  enum class Kind : unsigned char {
    end,          // no more text
    newline,      // one '\n'
    blank,        // a run of ' ', '\t', '\r' and '\f'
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

// Reads `text` token by token, from `from` on. `line` is the line number of
// `from`, and `line_start` whether it starts a line, where an @include may.
class ConfigLexer {
 public:
  explicit ConfigLexer(std::string_view text, size_t from = 0, int line = 1, bool line_start = true)
      : text_(text), at_(from), line_(line), line_start_(line_start) {}

  ConfigToken next();

  // The line that the next token starts on.
  int line() const { return line_; }

 private:
  void count_lines(size_t from, size_t to);
  size_t number_end(size_t at, ConfigToken& token) const;

  std::string_view text_;
  size_t at_;
  int line_;
  bool line_start_;
};

bool is_hex_digit(char c);

// The first NUL byte within `token` of `text`, or its end when it holds none.
size_t first_nul(std::string_view text, const ConfigToken& token);

}  // namespace tolvo
