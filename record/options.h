// tolvo-record's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::record {

struct Options {
  std::vector<std::string> params;   // --param NAME, in the order given
  std::optional<double> duration_s;  // --duration SECONDS; none: until a stop signal
  uint32_t address = 0;
  std::string file;  // "-": standard output
  bool help = false;
  bool version = false;
  std::vector<std::string> command_line;  // every argument, argv[0] first
};

// "Usage: tolvo-record [--param NAME]... [--duration SECONDS] ADDRESS FILE"
extern const char kUsage[];

// Reads the arguments after argv[0] the way getopt_long does (options and
// operands in any order, "--name=VALUE", "--" ends the options). Returns ""
// or what is wrong, e.g. "missing operand FILE". --help and --version win
// over whatever follows them. A long option may be abbreviated to any prefix
// that names it alone (--dur), as getopt_long takes it; there are no short
// options.
std::string parse_options(int argc, char** argv, Options* options);

}  // namespace tolvo::record
