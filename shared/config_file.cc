#include "shared/config_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "shared/config_lexer.h"
#include "shared/printable.h"

namespace tolvo {
namespace {

using libconfig::Setting;

// libconfig's own limit on nested @include files.
constexpr int kMaxIncludeDepth = 10;

// Each inclusion costs an open, a read and a scan, whatever the file holds:
// a few files of includes of each other could otherwise make millions of
// them, of empty files even, before the byte bound is reached.
constexpr size_t kMaxInclusions = 1000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether an integer literal without L suffix fits in 32 bits, signed or
// unsigned. Hex literals are unsigned.
bool literal_fits(const char* literal, size_t length) {
  size_t i = 0;
  bool negative = false;
  if (literal[i] == '-' || literal[i] == '+') negative = literal[i++] == '-';
  uint64_t base = 10;
  if (length > i + 1 && literal[i] == '0' && (literal[i + 1] == 'x' || literal[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 32) - 1;
  uint64_t value = 0;
  for (; i < length; ++i) {
    char c = literal[i];
    uint64_t digit = is_digit(c)              ? static_cast<uint64_t>(c - '0')
                     : (c >= 'a' && c <= 'f') ? static_cast<uint64_t>(c - 'a' + 10)
                                              : static_cast<uint64_t>(c - 'A' + 10);
    value = value * base + digit;
    if (value > limit) return false;
  }
  return true;
}

// Builds the text that libconfig parses in one pass over each file: puts the
// included files in place, keeps each stretch's origin, blanks or marks the
// NUL bytes and scans the integer literals.
struct Builder {
  size_t max_bytes;
  ConfigText& out;
  // What the files have held, each counted as often as it is included: what
  // is included many times over, even an empty file, costs its share.
  size_t bytes_read = 0;
  size_t inclusions = 0;
  bool expanding = false;   // an @include was found: out.text holds the text so far
  int out_line = 1;         // the line of out.text that its end is on
  bool line_open = false;   // the last line of out.text has no newline yet
  bool ended_open = false;  // the last file scanned ends inside a string or a block comment
  bool stopped = false;     // the text is cut where libconfig reports a syntax error
  size_t prefix_end = 0;    // without expansion, where an error stopped the scan

  void append(const std::string& text, size_t from, size_t to) {
    if (from >= to) return;
    out.text.append(text, from, to - from);
    out_line += static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(from),
                                            text.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
    line_open = text[to - 1] != '\n';
  }

  void start_span(size_t file, int file_line) { out.spans.push_back({out_line, file, file_line}); }

  // Keeps the text before `at` of the file being scanned as what precedes an
  // error there.
  void stop_before(const std::string& text, size_t copied, size_t at) {
    if (expanding)
      append(text, copied, at);
    else
      prefix_end = at;
  }

  std::string scan(size_t file, std::string& text, int depth);
  std::string include(size_t file, std::string& text, const ConfigToken& name_token, int depth);
};

// Scans `text` of files[file], putting each included file in place of its
// directive.
std::string Builder::scan(size_t file, std::string& text, int depth) {
  using Kind = ConfigToken::Kind;
  const size_t size = text.size();
  size_t copied = 0;
  ended_open = false;
  // The line of out.text that a line of this file is, until the next include.
  int line_offset = out_line - 1;
  ConfigLexer lexer(text, 0, 1, true, TokensWanted::literals);
  for (ConfigToken token = lexer.next(); token.kind != Kind::end; token = lexer.next()) {
    switch (token.kind) {
      case Kind::include: {
        if (!expanding) {
          expanding = true;
          out.text.reserve(size + size / 8);
        }
        // The blanks before the directive are left out, so that the included
        // file starts a line of its own.
        append(text, copied, token.begin);
        ConfigToken name = lexer.next();
        std::string error = include(file, text, name, depth);
        if (!error.empty() || stopped) return error;
        // What follows starts a line of the text that libconfig reads, where
        // it would act on a directive that it takes for a syntax error here:
        // this byte is one to it as the '@' is.
        size_t next = name.end;
        while (next < size && (text[next] == ' ' || text[next] == '\t')) ++next;
        if (next < size && text[next] == '@') text[next] = '\x01';
        copied = name.end;
        line_offset = out_line - lexer.line();
        start_span(file, lexer.line());
        break;
      }
      case Kind::comment:
        std::replace(text.begin() + static_cast<std::ptrdiff_t>(token.begin),
                     text.begin() + static_cast<std::ptrdiff_t>(token.end), '\0', ' ');
        if (!token.closed && text[token.begin + 1] == '*') {
          ended_open = true;
        } else if (!token.closed && depth > 0) {
          // libconfig takes a comment only up to a newline: without one, its
          // first character is a syntax error, which the main file meets as is.
          text[token.begin] = '\x01';
          append(text, copied, size);
          stopped = true;
          return "";
        }
        break;
      case Kind::string:
        if (size_t nul = first_nul(text, token); nul < token.end) {
          // readString would cut the string short there, as libconfig's own
          // reading of a file does.
          stop_before(text, copied, token.begin);
          int nul_line = token.line + static_cast<int>(std::count(
                                          text.begin() + static_cast<std::ptrdiff_t>(token.begin),
                                          text.begin() + static_cast<std::ptrdiff_t>(nul), '\n'));
          return out.where(nul_line + line_offset) + ": a string holds a NUL byte";
        }
        ended_open = !token.closed;
        break;
      case Kind::nul:
        // Outside a string or a comment libconfig takes it for a syntax error;
        // this byte means the same to it and does not end the C string.
        text[token.begin] = '\x01';
        break;
      case Kind::integer: {
        size_t length = token.end - token.begin;
        if (!token.long_suffix && !literal_fits(text.data() + token.begin, length)) {
          out.wide.push_back({out.integer_count, token.line + line_offset,
                              printable_excerpt(std::string_view(text).substr(token.begin, length)),
                              out.text.size() + token.begin - copied});
        }
        if (text[token.begin] == '-') out.negative.push_back(out.integer_count);
        ++out.integer_count;
        break;
      }
      default:
        break;
    }
  }
  if (expanding) append(text, copied, size);
  return "";
}
// Puts the file that the directive's name, the string token `name`, names in
// place of the directive. The name is read as libconfig reads it: \\ and \"
// stand for themselves, a backslash before anything else is dropped, and a
// NUL byte drops the rest of its run.
std::string Builder::include(size_t file, std::string& text, const ConfigToken& name_token,
                             int depth) {
  if (!name_token.closed) {
    // libconfig takes the rest of the file for the name and ends there,
    // opening nothing; its newlines still count for the line of an error.
    if (depth == 0) {
      stopped = true;
      out.text.append(
          static_cast<size_t>(std::count(
              text.begin() + static_cast<std::ptrdiff_t>(name_token.begin), text.end(), '\n')),
          '\n');
      return "";
    }
    // In an included file the name would go on in the file that includes
    // it, as a string would.
    ended_open = true;
    return "";
  }
  std::string name;
  for (size_t i = name_token.begin + 1; i + 1 < name_token.end;) {
    if (text[i] == '\\') {
      if (text[i + 1] == '\\' || text[i + 1] == '"') name += text[++i];
      ++i;
      continue;
    }
    // libconfig keeps each run between escapes as a C string: a NUL byte
    // ends it.
    if (text[i] == '\0') {
      while (i + 1 < name_token.end && text[i] != '\\') ++i;
      continue;
    }
    name += text[i++];
  }
  std::string where = printable_excerpt(out.files[file]) + ":" + std::to_string(name_token.line) +
                      ": cannot include " + printable_excerpt(name);
  if (depth >= kMaxIncludeDepth) {
    return where + ": nested more than " + std::to_string(kMaxIncludeDepth) + " deep";
  }
  if (++inclusions > kMaxInclusions) {
    return where + ": more than " + std::to_string(kMaxInclusions) + " inclusions in all";
  }
  std::string included;
  std::string why = read_regular_file(name, max_bytes, included).message;
  if (!why.empty()) return where + ": " + why;
  if (bytes_read + included.size() > max_bytes) {
    return where + ": the files together are larger than " + std::to_string(max_bytes) + " bytes";
  }
  bytes_read += included.size();
  out.files.push_back(name);
  size_t included_file = out.files.size() - 1;
  start_span(included_file, 1);
  std::string error = scan(included_file, included, depth + 1);
  if (!error.empty() || stopped) return error;
  // libconfig's scanner would read on into this file in that string or
  // comment, where this copy would not look for it, and would find an
  // @include that was never put in place.
  if (ended_open) return where + ": it ends inside a string or a comment";
  // What follows on the directive's line must not join the included file's
  // last token, as it does not for libconfig.
  if (line_open) append("\n", 0, 1);
  return "";
}

// The memory that a process can fill: the machine's, swap included, or less
// when its address space is limited.
uint64_t memory_bytes() {
  uint64_t memory = UINT64_MAX;
  struct sysinfo system {};
  if (sysinfo(&system) == 0) {
    memory = (static_cast<uint64_t>(system.totalram) + system.totalswap) * system.mem_unit;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    memory = std::min<uint64_t>(memory, limit.rlim_cur);
  return memory;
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

// Whether the settings at and under a path are read: decided for a whole
// subtree at once, so that no setting's path is built but those above the
// read paths (libconfig's getPath() looks for each element among all of its
// siblings, which made the walk quadratic in the elements of a list).
enum class Reading { undecided, read, unread };

Reading reading_of(const std::string& path, std::initializer_list<const char*> read_paths) {
  Reading reading = Reading::unread;
  for (const char* read_path : read_paths) {
    std::string_view wanted = read_path;
    if (path.size() >= wanted.size() && path.compare(0, wanted.size(), wanted) == 0 &&
        (path.size() == wanted.size() || path[wanted.size()] == '.'))
      return Reading::read;
    if (wanted.size() > path.size() && wanted.compare(0, path.size(), path) == 0 &&
        wanted[path.size()] == '.')
      reading = Reading::undecided;
  }
  return reading;
}

// The integer settings under `setting`, in the order of the text, each with
// whether it is at or under one of `read_paths`; `path` is the setting's
// while `reading` is undecided.
void collect_read_integers(const Setting& setting, std::string& path, Reading reading,
                           std::initializer_list<const char*> read_paths,
                           std::vector<const Setting*>& integers, std::vector<bool>& read) {
  if (setting.getType() == Setting::TypeInt || setting.getType() == Setting::TypeInt64) {
    integers.push_back(&setting);
    read.push_back(reading == Reading::read);
    return;
  }
  if (!setting.isAggregate()) return;
  for (int index = 0; index < setting.getLength(); ++index) {
    const Setting& member = setting[index];
    if (reading != Reading::undecided) {
      collect_read_integers(member, path, reading, read_paths, integers, read);
      continue;
    }
    size_t parent_size = path.size();
    if (!path.empty()) path += '.';
    if (setting.isGroup()) {
      path += member.getName();
    } else {
      // Appended piece by piece: GCC 12 at -O3 takes "[" + std::string for
      // an overlapping copy (-Werror=restrict).
      path += '[';
      path += std::to_string(index);
      path += ']';
    }
    collect_read_integers(member, path, reading_of(path, read_paths), read_paths, integers, read);
    path.resize(parent_size);
  }
}

}  // namespace

std::string ConfigText::where(int line) const {
  if (spans.empty()) return "?";
  line = std::max(line, 1);
  auto after = std::upper_bound(spans.begin(), spans.end(), line, [](int wanted, const Span& span) {
    return wanted < span.first_line;
  });
  const Span& span = after == spans.begin() ? spans.front() : *(after - 1);
  return printable_excerpt(files[span.file]) + ":" +
         std::to_string(span.file_line + line - span.first_line);
}

FileRead read_regular_file(const std::string& path, size_t max_bytes, std::string& text,
                           struct stat* opened) {
  using Status = FileRead::Status;
  text.clear();
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {errno == ENOENT ? Status::missing : Status::unreadable, std::strerror(errno)};
  auto fail = [&](const std::string& why) {
    close(fd);
    text.clear();
    text.shrink_to_fit();
    return FileRead{Status::unreadable, why};
  };
  struct stat status {};
  if (fstat(fd, &status) != 0) return fail(std::strerror(errno));
  if (opened != nullptr) *opened = status;
  if (S_ISDIR(status.st_mode)) return fail(std::strerror(EISDIR));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  if (static_cast<uint64_t>(status.st_size) > max_bytes) {
    return fail("larger than " + std::to_string(max_bytes) + " bytes");
  }
  // What cannot fit is refused before any of it is read, rather than left to
  // an allocation that either fails or, with overcommit, succeeds and then
  // brings in the out-of-memory killer.
  const uint64_t memory = memory_bytes();
  auto too_large = [&] {
    return fail("larger than the memory can hold (" + std::to_string(memory) + " bytes)");
  };
  if (static_cast<uint64_t>(status.st_size) >= memory) return too_large();
  // Read straight into one buffer of the size that fstat gives, with a byte
  // to spare that tells a file which has grown since; still without
  // blocking: a read of a regular file never waits for it, and what only
  // looks like one, such as /proc/kmsg, fails instead of hanging.
  size_t size = 0;
  try {
    text.resize(static_cast<size_t>(status.st_size) + 1);
    for (;;) {
      if (size == text.size()) text.resize(std::min(2 * text.size(), max_bytes + 1));
      ssize_t got = read(fd, &text[size], text.size() - size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(std::strerror(errno));
      if (got == 0) break;
      size += static_cast<size_t>(got);
      if (size > max_bytes) return fail("larger than " + std::to_string(max_bytes) + " bytes");
    }
  } catch (const std::bad_alloc&) {
    return too_large();
  } catch (const std::length_error&) {
    return too_large();
  }
  close(fd);
  text.resize(size);
  return {Status::read, ""};
}

std::string include_files(const std::string& path, std::string text, size_t max_bytes,
                          ConfigText& config_text) {
  config_text = {};
  config_text.files.push_back(path);
  config_text.spans.push_back({1, 0, 1});
  Builder builder{max_bytes, config_text, text.size()};
  std::string error = builder.scan(0, text, 0);
  if (!builder.expanding) {
    if (!error.empty()) text.resize(builder.prefix_end);
    config_text.text = std::move(text);
  }
  if (error.empty()) return "";
  // What a parse of the text before the error meets at its end is no error
  // of the whole text's: the newline puts that end on a line of its own.
  if (!config_text.text.empty() && config_text.text.back() != '\n') config_text.text += '\n';
  config_text.stop_line =
      1 + static_cast<int>(std::count(config_text.text.begin(), config_text.text.end(), '\n'));
  return error;
}

std::optional<SyntaxError> parse_text(const std::string& text, libconfig::Config& config) {
  try {
    config.readString(text.c_str());
  } catch (const libconfig::ParseException& e) {
    return SyntaxError{e.getLine(), e.getError()};
  }
  return std::nullopt;
}

std::string parse_config(const ConfigText& config_text, libconfig::Config& config) {
  // The NUL bytes that would end the string early are gone from the text.
  std::optional<SyntaxError> error = parse_text(config_text.text, config);
  if (!error) return "";
  return config_text.where(error->line) + ": " + error->message;
}

std::string first_syntax_error(const ConfigText& config_text) {
  libconfig::Config config;
  std::optional<SyntaxError> syntax = parse_text(config_text.text, config);
  if (!syntax || syntax->line >= config_text.stop_line) return "";
  return config_text.where(syntax->line) + ": " + syntax->message;
}

std::string check_integer_literals(const ConfigText& config_text, const libconfig::Config& config,
                                   std::initializer_list<const char*> read_paths) {
  if (config_text.wide.empty()) return "";
  // The n-th integer literal of a parsed text is its n-th integer setting.
  std::vector<const Setting*> integers;
  std::vector<bool> read;
  std::string path;
  Reading everything = read_paths.size() == 0 ? Reading::read : Reading::undecided;
  collect_read_integers(config.getRoot(), path, everything, read_paths, integers, read);
  if (integers.size() != config_text.integer_count) {
    const ConfigText::WideLiteral& wide = config_text.wide.front();
    return config_text.where(wide.line) + ": " + wide.text + " does not fit in 32 bits";
  }
  for (const ConfigText::WideLiteral& wide : config_text.wide) {
    if (read[wide.index])
      return config_text.where(wide.line) + ": " +
             printable_excerpt(integers[wide.index]->getPath()) + ": " + wide.text +
             " does not fit in 32 bits";
  }
  return "";
}

const Setting* integer_setting(const ConfigText& config_text, const libconfig::Config& config,
                               size_t index) {
  std::vector<const Setting*> integers;
  collect_integers(config.getRoot(), integers);
  if (integers.size() != config_text.integer_count || index >= integers.size()) return nullptr;
  return integers[index];
}

std::unordered_set<const Setting*> negative_integers(const ConfigText& config_text,
                                                     const libconfig::Config& config) {
  std::unordered_set<const Setting*> negative;
  if (config_text.negative.empty()) return negative;
  std::vector<const Setting*> integers;
  collect_integers(config.getRoot(), integers);
  if (integers.size() != config_text.integer_count) return negative;
  negative.reserve(config_text.negative.size());
  for (size_t index : config_text.negative) negative.insert(integers[index]);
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
