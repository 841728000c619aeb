#include "settings/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace tolvo {
namespace {

using libconfig::Setting;

// libconfig's own limit on nested @include files.
constexpr int kMaxIncludeDepth = 10;

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A file name as an error line shows it: control characters, which would
// break the line, are written as \xHH.
std::string printable(const std::string& name) {
  std::string shown;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      shown += c;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    shown += escaped;
  }
  return shown;
}

// Where a scan stands in a file's text, in the states of libconfig's scanner
// that decide what a character means.
struct Cursor {
  const std::string& text;
  size_t at = 0;
  int line = 1;
  bool ends_open = false;  // the text ends inside a string or a block comment

  char peek(size_t ahead = 0) const { return at + ahead < text.size() ? text[at + ahead] : '\0'; }
  bool done() const { return at >= text.size(); }
  void step() { line += text[at++] == '\n'; }

  // Skips a comment or a string that starts here; false when none does.
  bool skip_comment_or_string() {
    char c = peek();
    if (c == '#' || (c == '/' && peek(1) == '/')) {
      while (!done() && peek() != '\n') step();
      return true;
    }
    if (c == '/' && peek(1) == '*') {
      at += 2;
      while (!done() && !(peek() == '*' && peek(1) == '/')) step();
      ends_open = done();
      at = std::min(at + 2, text.size());
      return true;
    }
    if (c == '"') {
      step();
      while (!done() && peek() != '"') {
        if (peek() == '\\' && at + 1 < text.size()) step();
        step();
      }
      ends_open = done();
      if (!done()) step();
      return true;
    }
    return false;
  }
};

// Builds the text that libconfig parses, keeping each line's origin.
struct Builder {
  size_t max_bytes;
  ConfigText& out;
  // What the files have held, each counted as often as it is included: what
  // is included many times over, even an empty file, costs its share.
  size_t bytes_read = 0;
  bool line_open = false;   // the last line of out.text has its origin
  bool ended_open = false;  // the last file copied ends inside a string or a comment

  void append(const std::string& text, size_t from, size_t to, const std::string& file, int line) {
    for (size_t i = from; i < to; ++i) {
      if (!line_open) out.lines.push_back({file, line});
      line_open = true;
      out.text += text[i];
      if (text[i] == '\n') {
        line_open = false;
        ++line;
      }
    }
  }

  std::string include(const std::string& file, const std::string& text, int depth);
};

// The name of an @include directive whose opening quote is at the cursor,
// read as libconfig reads it (\\ and \" stand for themselves); the cursor ends
// after the closing quote. False when the name has no closing quote.
bool read_include_name(Cursor& cursor, std::string& name) {
  cursor.step();
  while (!cursor.done() && cursor.peek() != '"') {
    if (cursor.peek() == '\\' && (cursor.peek(1) == '\\' || cursor.peek(1) == '"')) cursor.step();
    name += cursor.peek();
    cursor.step();
  }
  if (cursor.done()) return false;
  cursor.step();
  return true;
}

// Copies `text` of `file`, putting each included file in place of its
// directive: a line that starts with @include, blanks and a quoted name.
std::string Builder::include(const std::string& file, const std::string& text, int depth) {
  Cursor cursor{text};
  size_t copied = 0;
  int copied_line = 1;
  bool line_start = true;
  while (!cursor.done()) {
    if (line_start) {
      line_start = false;
      size_t word = cursor.at;
      while (word < text.size() && is_blank(text[word])) ++word;
      size_t quote = word + 8;
      while (quote < text.size() && is_blank(text[quote])) ++quote;
      if (text.compare(word, 8, "@include") == 0 && quote > word + 8 && quote < text.size() &&
          text[quote] == '"') {
        int directive_line = cursor.line;
        append(text, copied, word, file, copied_line);
        cursor.at = quote;
        std::string name;
        if (!read_include_name(cursor, name)) {
          // Without its quote the word is what libconfig reports as a syntax error.
          append(text, word, word + 8, file, directive_line);
          ended_open = false;
          return "";
        }
        std::string where = printable(file) + ":" + std::to_string(directive_line) +
                            ": cannot include " + printable(name);
        if (depth >= kMaxIncludeDepth) {
          return where + ": nested more than " + std::to_string(kMaxIncludeDepth) + " deep";
        }
        std::string included;
        std::string why = read_regular_file(name, max_bytes, included);
        if (!why.empty()) return where + ": " + why;
        if (bytes_read + included.size() > max_bytes) {
          return where + ": the files together are larger than " + std::to_string(max_bytes) +
                 " bytes";
        }
        bytes_read += included.size();
        std::string error = include(name, included, depth + 1);
        if (!error.empty()) return error;
        // libconfig's scanner would read on into this file in that string or
        // comment, where this copy would not look for it, and would find an
        // @include that was never put in place.
        if (ended_open) return where + ": it ends inside a string or a comment";
        // What follows on the directive's line must not join the included
        // file's last token or comment, as it does not for libconfig.
        if (line_open) append("\n", 0, 1, name, 0);
        copied = cursor.at;
        copied_line = cursor.line;
        // What follows now starts a line of the text that libconfig reads.
        line_start = true;
        continue;
      }
    }
    if (cursor.skip_comment_or_string()) continue;
    line_start = cursor.peek() == '\n';
    cursor.step();
  }
  append(text, copied, text.size(), file, copied_line);
  ended_open = cursor.ends_open;
  return "";
}

// Whether an integer literal without L suffix fits in 32 bits, signed or
// unsigned. Hex literals are unsigned.
bool literal_fits(const std::string& literal) {
  size_t i = 0;
  bool negative = false;
  if (literal[i] == '-' || literal[i] == '+') negative = literal[i++] == '-';
  int base = 10;
  if (literal.size() > i + 1 && literal[i] == '0' &&
      (literal[i + 1] == 'x' || literal[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 32) - 1;
  uint64_t value = 0;
  for (; i < literal.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(literal[i])));
    int digit = is_digit(c) ? c - '0' : c - 'a' + 10;
    if (digit < 0 || digit >= base) return true;  // not an integer: libconfig judges it
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > limit) return false;
  }
  return true;
}

struct Literal {
  size_t index = 0;  // among the integer literals of the text, in order
  int line = 0;
  std::string text;
};

// What a scan of the integer literals of a text finds.
struct IntegerLiterals {
  size_t count = 0;
  std::optional<Literal> wide;   // the first without L suffix that does not fit in 32 bits
  std::vector<size_t> negative;  // the indices of those written with a minus sign
};

IntegerLiterals scan_integer_literals(const std::string& text) {
  IntegerLiterals found;
  Cursor cursor{text};
  while (!cursor.done()) {
    if (cursor.skip_comment_or_string()) continue;
    char c = cursor.peek();
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '*' || c == '@') {
      // A name, which may hold digits.
      cursor.step();
      while (std::isalnum(static_cast<unsigned char>(cursor.peek())) || cursor.peek() == '_' ||
             cursor.peek() == '*' || cursor.peek() == '-')
        cursor.step();
      continue;
    }
    if (!(is_digit(c) || ((c == '-' || c == '+' || c == '.') && is_digit(cursor.peek(1))))) {
      cursor.step();
      continue;
    }
    size_t start = cursor.at;
    bool hex = text.compare(start, 2, "0x") == 0 || text.compare(start, 2, "0X") == 0;
    cursor.step();
    for (;;) {
      char d = cursor.peek();
      char before = text[cursor.at - 1];
      bool exponent_sign = (d == '-' || d == '+') && (before == 'e' || before == 'E') && !hex;
      if (!std::isalnum(static_cast<unsigned char>(d)) && d != '.' && !exponent_sign) break;
      cursor.step();
    }
    std::string literal = text.substr(start, cursor.at - start);
    bool is_float = literal.find('.') != std::string::npos ||
                    (!hex && literal.find_first_of("eE") != std::string::npos);
    if (is_float) continue;
    bool is_long = literal.back() == 'L' || literal.back() == 'l';
    if (!found.wide && !is_long && !literal_fits(literal)) {
      found.wide = Literal{found.count, cursor.line, literal};
    }
    if (literal[0] == '-') found.negative.push_back(found.count);
    ++found.count;
  }
  return found;
}

// A string holds no NUL byte for readString. One in a comment, which
// libconfig skips as it skips any other byte there, becomes a blank; one
// elsewhere is an error, as it is to libconfig outside a string, and inside
// one would cut the string short. Returns the line of such a byte, or 0.
int blank_nul_bytes(std::string& text) {
  if (text.find('\0') == std::string::npos) return 0;
  Cursor cursor{text};
  while (!cursor.done()) {
    size_t start = cursor.at;
    int start_line = cursor.line;
    if (cursor.skip_comment_or_string()) {
      bool comment = text[start] != '"';
      for (size_t i = start; i < cursor.at; ++i) {
        if (text[i] != '\0') continue;
        if (!comment) return start_line;
        text[i] = ' ';
      }
      continue;
    }
    if (cursor.peek() == '\0') return cursor.line;
    cursor.step();
  }
  return 0;
}

// The integer settings under `setting`, in the order of the text.
void collect_integers(const Setting& setting, std::vector<const Setting*>& integers) {
  if (setting.getType() == Setting::TypeInt || setting.getType() == Setting::TypeInt64) {
    integers.push_back(&setting);
    return;
  }
  if (!setting.isAggregate()) return;
  for (int index = 0; index < setting.getLength(); ++index)
    collect_integers(setting[index], integers);
}

}  // namespace

std::string ConfigText::where(int line) const {
  if (lines.empty()) return "?";
  const Origin& origin =
      lines[static_cast<size_t>(std::clamp(line, 1, static_cast<int>(lines.size())) - 1)];
  return printable(origin.file) + ":" + std::to_string(origin.line);
}

std::string read_regular_file(const std::string& path, size_t max_bytes, std::string& text) {
  text.clear();
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  auto fail = [&](const std::string& why) {
    close(fd);
    text.clear();
    return why;
  };
  struct stat status {};
  if (fstat(fd, &status) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(status.st_mode)) return fail(std::strerror(EISDIR));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  // Still without blocking: a read of a regular file never waits for it, and
  // what only looks like one, such as /proc/kmsg, fails instead of hanging.
  char buffer[65536];
  for (;;) {
    // One byte past the bound tells a file of max_bytes from a larger one.
    size_t room = std::min(sizeof buffer, max_bytes - text.size() + 1);
    ssize_t got = read(fd, buffer, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::strerror(errno));
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > max_bytes) {
      return fail("larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  close(fd);
  return "";
}

std::string include_files(const std::string& path, const std::string& text, size_t max_bytes,
                          ConfigText& config_text) {
  config_text = {};
  Builder builder{max_bytes, config_text, text.size()};
  return builder.include(path, text, 0);
}

std::string parse_config(const ConfigText& config_text, libconfig::Config& config) {
  // Parsed from one string: libconfig's scanner, reading from a stream, takes
  // time that grows with the square of a token's length.
  std::string text = config_text.text;
  int nul_line = blank_nul_bytes(text);
  if (nul_line != 0) return config_text.where(nul_line) + ": syntax error";
  try {
    config.readString(text.c_str());
  } catch (const libconfig::ParseException& e) {
    return config_text.where(e.getLine()) + ": " + e.getError();
  }
  return "";
}

std::string check_integer_literals(const ConfigText& config_text, const libconfig::Config& config) {
  IntegerLiterals literals = scan_integer_literals(config_text.text);
  if (!literals.wide) return "";
  // The n-th integer literal of a parsed text is its n-th integer setting.
  std::vector<const Setting*> integers;
  collect_integers(config.getRoot(), integers);
  std::string path;
  if (integers.size() == literals.count) path = integers[literals.wide->index]->getPath() + ": ";
  return config_text.where(literals.wide->line) + ": " + path + literals.wide->text +
         " does not fit in 32 bits";
}

std::vector<const Setting*> negative_integers(const ConfigText& config_text,
                                              const libconfig::Config& config) {
  IntegerLiterals literals = scan_integer_literals(config_text.text);
  std::vector<const Setting*> integers;
  collect_integers(config.getRoot(), integers);
  std::vector<const Setting*> negative;
  if (integers.size() != literals.count) return negative;
  for (size_t index : literals.negative) negative.push_back(integers[index]);
  return negative;
}

std::string read_u32(const Setting& setting, uint32_t& value) {
  if (setting.getType() == Setting::TypeInt) {
    value = static_cast<uint32_t>(static_cast<int>(setting));
    return "";
  }
  if (setting.getType() == Setting::TypeInt64) {
    long long wide = setting;
    if (wide < INT32_MIN || wide > static_cast<long long>(UINT32_MAX)) return "is out of range";
    value = static_cast<uint32_t>(wide);
    return "";
  }
  return "is not an integer";
}

std::string read_float(const Setting& setting, float& value) {
  if (setting.getType() != Setting::TypeFloat) return "is not a float";
  double wide = setting;
  // FLT_MAX plus half a step still rounds to FLT_MAX; libconfig writes FLT_MAX
  // with 15 digits, which lands just above it.
  const double limit = 0x1.ffffffp127;
  if (!(std::fabs(wide) < limit)) return "is out of range";
  value = static_cast<float>(wide);
  return "";
}

}  // namespace tolvo
