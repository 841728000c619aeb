// What the commands share: their command lines and their error lines.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>

#include "settings_tool/commands.h"
#include "shared/address.h"
#include "shared/printable.h"

namespace tolvo::settings_tool {

const char kUsage[] =
    "Usage: tolvo-settings check [FILE] [--strict]\n"
    "       tolvo-settings show [FILE] [--json]\n"
    "       tolvo-settings forget ID [FILE]\n"
    "       tolvo-settings set ID NAME VALUE [FILE]";

bool Arguments::has(std::string_view option) const {
  return std::find(options.begin(), options.end(), option) != options.end();
}

// Each command passes the position of its own FILE: 0 for check and show, 1 for forget, 3 for set.
// The reference points into this Arguments, so it must not outlive it.
const std::string& Arguments::file_at(size_t index) const {
  return index < operands.size() ? operands[index] : default_file;
}

namespace {

// std::isdigit is undefined for a negative value other than EOF, which a plain char outside ASCII
// can be.
unsigned char byte(char c) { return static_cast<unsigned char>(c); }

}  // namespace

// Fills `arguments` while it scans, so after an error it may hold part of the words; main runs the
// command only on "".
std::string read_arguments(const std::vector<std::string>& words,
                           const std::vector<std::string_view>& known,
                           const std::vector<std::string_view>& names, Arguments& arguments) {
  bool options_end = false;
  for (const std::string& word : words) {
    // Only the first "--" is dropped; a second one is an operand, as is a lone "-".
    if (!options_end && word == "--") {
      options_end = true;
    } else if (!options_end && word.size() > 1 && word[0] == '-' && !std::isdigit(byte(word[1]))) {
      if (std::find(known.begin(), known.end(), word) == known.end()) {
        return "unknown option " + printable(word);
      }
      arguments.options.push_back(word);
    } else {
      arguments.operands.push_back(word);
    }
  }
  // The last name is FILE, which may be left out.
  if (arguments.operands.size() + 1 < names.size()) {
    // Operands fill the names from the front, so their count is the index of the first one
    // missing: "set 1f gain" has two, and names[2] is VALUE.
    return "missing operand " + std::string(names[arguments.operands.size()]);
  }
  if (arguments.operands.size() > names.size()) {
    return "too many operands, from \"" + printable(arguments.operands[names.size()]) + "\" on";
  }
  // An empty FILE would count as given, and file_at would return it instead of the default.
  for (const std::string& operand : arguments.operands) {
    if (operand.empty()) return "an operand must not be empty";
  }
  return "";
}

int usage_error(const std::string& what) {
  std::cerr << "tolvo-settings: " << printable(what) << "\n" << kUsage << std::endl;
  return kExitUsage;
}

void report(const std::string& line) {
  std::cerr << "tolvo-settings: " << printable(line) << std::endl;
}

std::optional<uint32_t> read_id(std::string_view text) { return read_address(text); }

std::optional<uint32_t> read_value(std::string_view text) {
  int base = 10;
  // A bare "0x" keeps its prefix and is read as decimal: the parse stops at the "x", and the check
  // of `end` below refuses it.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes no sign, blank or prefix into an unsigned, and tells an
  // overflow apart.
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Parsing must reach the end of the text: "12ab" yields 12 but stops at the "a", so it is
  // refused, as 4294967296 is for overflow.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tolvo::settings_tool
