// Reading a libconfig file so that nothing in it can hang the reader, exhaust
// its memory or change a value silently: the files are read here, never by
// libconfig's own scanner, and 32-bit values are read one way. Shared by the
// settings loader and the simulator's scenario reader.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <libconfig.h++>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tolvo {

// The text that libconfig parses: a file with the files that it @includes
// put in their place, where each of its lines comes from, and what a scan of
// its integer literals found.
struct ConfigText {
  // From text line `first_line` on, the lines are those of files[file] from
  // `file_line` on: one span for each stretch of a file, not one per line.
  struct Span {
    int first_line = 1;
    size_t file = 0;
    int file_line = 1;
  };
  // An integer literal without L suffix that does not fit in 32 bits.
  struct WideLiteral {
    size_t index = 0;  // among the integer literals of the text, in order
    int line = 0;
    std::string text;   // as an error quotes it: printable_excerpt() of the literal
    size_t offset = 0;  // where it starts in `text` of the ConfigText
  };
  std::string text;
  std::vector<std::string> files;  // the file read first, then each inclusion
  std::vector<Span> spans;
  size_t integer_count = 0;
  std::vector<WideLiteral> wide;
  std::vector<size_t> negative;  // the indices of the literals written with a minus sign
  // After an error of include_files: the line that the end of `text` is on,
  // `text` being then what precedes the error; 0 otherwise.
  int stop_line = 0;

  // "FILE:LINE" of line `line` of text.
  std::string where(int line) const;
};

// What reading a file came to: a missing file is the one failure that a
// caller may take for "nothing there yet".
struct FileRead {
  enum class Status { read, missing, unreadable };
  Status status = Status::unreadable;
  std::string message;  // why it cannot be read; "" when it was
};

// Reads the regular file at `path` into `text`. It is opened and read
// without blocking, so that a FIFO or a kernel file that waits for data
// cannot hang the reader, and read to at most `max_bytes`. The message is the
// system's words for the error ("No such file or directory"), "not a regular
// file" or "larger than N bytes". `opened`, when given, gets the status of
// the file that was opened, whenever one was.
[[nodiscard]] FileRead read_regular_file(const std::string& path, size_t max_bytes,
                                         std::string& text, struct stat* opened = nullptr);

// Puts `text`, read from `path`, into `config_text` with every file that it
// @includes in place, nested as deep as libconfig allows, in one pass that
// also scans the integer literals and the NUL bytes; a text without @include
// is taken over as it is. Included files are read as above, and all that is
// read, a file included twice counted twice, is at most `max_bytes`; there
// are at most 1000 inclusions in all, a file included twice counted twice.
// An included file must not end inside a string or a block comment, which
// libconfig would carry on into the file that includes it. Returns "" or
// "FILE:LINE: cannot include NAME: WHY", FILE being the file that includes,
// or "FILE:LINE: a string holds a NUL byte". On an error, `config_text`
// holds the text that precedes it, ended by a newline, and its stop_line: a
// syntax error in that text comes first (see first_syntax_error()).
[[nodiscard]] std::string include_files(const std::string& path, std::string text, size_t max_bytes,
                                        ConfigText& config_text);

// What libconfig's parser found wrong with a text, and the line it names.
struct SyntaxError {
  int line = 1;
  std::string message;  // libconfig's words, "syntax error"
};

// Parses `text`, without NUL bytes, into `config` from one string: a stream
// makes libconfig's scanner take time that grows with the square of a
// token's length. Returns the syntax error, if any.
[[nodiscard]] std::optional<SyntaxError> parse_text(const std::string& text,
                                                    libconfig::Config& config);

// Parses the text into `config`, in time linear in its length. A NUL byte
// outside a comment or a string is a syntax error. Returns "" or "FILE:LINE:
// libconfig's error".
[[nodiscard]] std::string parse_config(const ConfigText& config_text, libconfig::Config& config);

// With `config_text` as include_files left it after an error: the syntax
// error that a reading of the whole text meets first, before the include or
// the string that include_files refused, "FILE:LINE: libconfig's error"; ""
// when there is none, and include_files' error is the first.
[[nodiscard]] std::string first_syntax_error(const ConfigText& config_text);

// libconfig 1.5 keeps only the low 32 bits of an integer literal without the
// L suffix that does not fit them (4294967296 reads as 0). Finds the first
// such literal of a setting at or under one of `read_paths` (any setting when
// there are none): what the reader never reads may stay as libconfig cut it.
// Returns "" or "FILE:LINE: PATH: LITERAL does not fit in 32 bits" (without
// "PATH: " when the setting cannot be told).
[[nodiscard]] std::string check_integer_literals(const ConfigText& config_text,
                                                 const libconfig::Config& config,
                                                 std::initializer_list<const char*> read_paths);

// The setting of the parsed text that is its integer literal `index`, or
// null when that cannot be told.
const libconfig::Setting* integer_setting(const ConfigText& config_text,
                                          const libconfig::Config& config, size_t index);

// The integer settings of the parsed text that it writes with a minus sign
// (libconfig keeps -1 and 4294967295 alike).
std::unordered_set<const libconfig::Setting*> negative_integers(const ConfigText& config_text,
                                                                const libconfig::Config& config);

// The 32 bits of an integer setting. A literal from 2^31 to 2^32 - 1 (and a
// value that a writer stored as the negative int with the same bits) reaches
// libconfig's unsigned conversion as 0, so the bits are taken from the int; a
// 64-bit value in the 32-bit range means the same. Returns "" or "is not an
// integer", "is out of range".
[[nodiscard]] std::string read_u32(const libconfig::Setting& setting, uint32_t& value);

// A float setting within the range of a 32-bit float (what rounds to its
// largest value included, as libconfig writes that value just above it).
// Returns "" or "is not a float", "is out of range".
[[nodiscard]] std::string read_float(const libconfig::Setting& setting, float& value);

}  // namespace tolvo
