// The commands of tolvo-settings; main dispatches to one of them by its first
// argument, with what follows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::settings_tool {

// The exit statuses, beside 0 for a command that did what it was asked.
constexpr int kExitRefused = 1;      // the file would not load, or the command failed
constexpr int kExitUsage = 2;        // a wrong command line
constexpr int kExitInUse = 3;        // an --auto holds the settings file
constexpr int kExitNotDurable = 4;   // saved, but the directory's sync failed
constexpr int kExitKeptChanged = 5;  // the file changed meanwhile; saved beside it

extern const char kUsage[];

// A command's operands and options, in the order given. An option is a word
// that starts with "-" and no digit ("-1" is a value to refuse, not an
// option); "--" ends the options.
struct Arguments {
  std::vector<std::string> operands;
  std::vector<std::string> options;
  std::string default_file;  // the settings file when no FILE is given

  bool has(std::string_view option) const;
  // The operand at `index`, or the default file when there are no more.
  const std::string& file_at(size_t index) const;
};

// Splits the words after the command's name. Returns "" or what is wrong:
// "unknown option --x" (one that is not in `known`), "missing operand ID",
// "too many operands, from \"x\" on", with `names` the operands' names of
// which the last, FILE, may be left out.
std::string read_arguments(const std::vector<std::string>& words,
                           const std::vector<std::string_view>& known,
                           const std::vector<std::string_view>& names, Arguments& arguments);

// Prints "tolvo-settings: WHAT" and the usage on standard error; kExitUsage.
int usage_error(const std::string& what);
// Prints "tolvo-settings: LINE" on standard error, control characters escaped.
void report(const std::string& line);

// A device id as the console prints it: hexadecimal, "0x" optional.
std::optional<uint32_t> read_id(std::string_view text);
// An unsigned 32-bit value: decimal, or hexadecimal after "0x".
std::optional<uint32_t> read_value(std::string_view text);

int check(const Arguments& arguments);
int show(const Arguments& arguments);
int forget(const Arguments& arguments);
int set(const Arguments& arguments);

}  // namespace tolvo::settings_tool
