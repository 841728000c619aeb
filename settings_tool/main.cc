// tolvo-settings: checks, shows and changes the settings file of
// tolvo-cli --auto, through the same reader, writer and lock.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "settings_tool/commands.h"

namespace {

using tolvo::settings_tool::Arguments;

void print_help() {
  std::cout << tolvo::settings_tool::kUsage << "\n"
            << "Checks, shows and changes the settings that tolvo-cli --auto keeps in FILE\n"
            << "(by default " << TOLVO_SETTINGS_FILE << ").\n"
            << "\n"
            << "Commands:\n"
            << "check \t whether --auto would load FILE as it is; every problem on standard error\n"
            << "show \t each device type's name, id, calibration and parameters\n"
            << "forget \t remove the settings of the device type ID\n"
            << "set \t set the parameter NAME of the device type ID to VALUE\n"
            << "\n"
            << "Options:\n"
            << "--strict \t check: a warning fails the check too\n"
            << "--json \t show: one JSON document\n"
            << "--help \t display this usage\n"
            << "--version \t display the version" << std::endl;
}

// "tolvo-settings COMMAND ... --help" shows the help too: it is where
// users look first. After "--" it is an operand.
bool asks_for_help(const std::vector<std::string>& words) {
  // Looks at the raw words, so a --help anywhere before "--" wins over missing operands or unknown
  // options.
  for (const std::string& word : words) {
    if (word == "--") return false;
    if (word == "--help") return true;
  }
  return false;
}

struct Command {
  std::string_view name;
  std::vector<std::string_view> options;
  std::vector<std::string_view> operands;  // the last, FILE, may be left out
  int (*run)(const Arguments&);
};

// The commands index their operands by these positions without checking the count. They can
// because read_arguments refuses a line that lacks any operand but the last, so the order here and
// the indexes in a command must change together.
const Command kCommands[] = {
    {"check", {"--strict"}, {"FILE"}, tolvo::settings_tool::check},
    {"show", {"--json"}, {"FILE"}, tolvo::settings_tool::show},
    {"forget", {}, {"ID", "FILE"}, tolvo::settings_tool::forget},
    {"set", {}, {"ID", "NAME", "VALUE", "FILE"}, tolvo::settings_tool::set},
};

}  // namespace

int main(int argc, char** argv) {
  using tolvo::settings_tool::usage_error;
  // Must come before argv[1] is read: without arguments that is a null pointer, from which no
  // string_view may be built.
  if (argc < 2) return usage_error("missing command");
  const std::string_view first = argv[1];
  if (first == "--help") {
    print_help();
    return 0;
  }
  if (first == "--version") {
    std::cout << "tolvo-settings " << TOLVO_VERSION << std::endl;
    return 0;
  }
  for (const Command& command : kCommands) {
    if (command.name != first) continue;
    Arguments arguments;
    arguments.default_file = TOLVO_SETTINGS_FILE;
    // Skips the program's and the command's names; with argc 2 the range is empty, and so is
    // `words`.
    const std::vector<std::string> words(argv + 2, argv + argc);
    // Has to precede read_arguments, which would refuse --help as an unknown option because no
    // command lists it.
    if (asks_for_help(words)) {
      print_help();
      return 0;
    }
    std::string error =
        tolvo::settings_tool::read_arguments(words, command.options, command.operands, arguments);
    // The command's name goes in front, so a bare "forget" gives "tolvo-settings: forget: missing
    // operand ID", then the usage and status 2.
    if (!error.empty()) return usage_error(std::string(command.name) + ": " + error);
    return command.run(arguments);
  }
  // Reached only when no name matched, since a match returns from inside the loop. Names must
  // match in full, so "sho" ends here too.
  return usage_error("unknown command \"" + std::string(first) + "\"");
}
