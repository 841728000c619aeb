#include "record/options.h"

#include <getopt.h>

#include <cmath>
#include <cstdlib>

namespace tolvo::record {

const char kUsage[] = "Usage: tolvo-record [--param NAME]... [--duration SECONDS] ADDRESS FILE";

namespace {

// A number of seconds above 0, such as 10 or 2.5.
bool read_seconds(const char* text, double* seconds) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0) return false;
  *seconds = value;
  return true;
}

}  // namespace

std::string parse_options(int argc, char** argv, Options* options) {
  static const option kOptions[] = {{"param", required_argument, nullptr, 'p'},
                                    {"duration", required_argument, nullptr, 'd'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the messages are the program's own
  optind = 0;  // a fresh scan, also when called again
  for (;;) {
    const int found = getopt_long(argc, argv, "", kOptions, nullptr);
    if (found == -1) break;
    switch (found) {
      case 'p':
        options->params.push_back(optarg);
        break;
      case 'd': {
        double seconds = 0;
        if (!read_seconds(optarg, &seconds))
          return "--duration needs a number of seconds above 0, not \"" + std::string(optarg) +
                 "\"";
        options->duration_s = seconds;
        break;
      }
      case 'h':
        options->help = true;
        return "";
      default:
        // getopt_long tells a missing value by the option's code, an unknown
        // long option by 0 (it was the argument just passed), a short one by
        // its letter.
        if (optopt == 'p') return "--param needs a NAME";
        if (optopt == 'd') return "--duration needs a number of SECONDS";
        if (optopt == 0) {
          const std::string written = argv[optind - 1];
          return "unknown option " + written.substr(0, written.find('='));
        }
        return std::string("unknown option -") + static_cast<char>(optopt);
    }
  }
  const int operands = argc - optind;
  if (operands < 1) return "missing operands ADDRESS and FILE";
  if (operands < 2) return "missing operand FILE";
  if (operands > 2) return "too many operands, from \"" + std::string(argv[optind + 2]) + "\" on";
  options->address = argv[optind];
  options->file = argv[optind + 1];
  if (options->file.empty()) return "FILE must not be empty";
  return "";
}

}  // namespace tolvo::record
