#include "record/options.h"

#include <getopt.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "shared/address.h"

namespace tolvo::record {

const char kUsage[] = "Usage: tolvo-record [--param NAME]... [--duration SECONDS] ADDRESS FILE";

namespace {

// An operand in double quotes, built by appending: GCC 12 at -O3 takes the
// same text made with operator+ for an overlapping copy (-Werror=restrict).
std::string quoted(const char* operand) {
  std::string text = "\"";
  text += operand;
  text += '"';
  return text;
}

// A number of seconds above 0 in decimal digits with an optional fraction,
// such as 10 or 2.5: no sign, blank, exponent or hexadecimal, which strtod
// would all take.
bool read_seconds(std::string_view text, double* seconds) {
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == text.npos ? "" : text.substr(point + 1);
  auto digits_only = [](std::string_view part) {
    return part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (whole.size() + fraction.size() == 0 || !digits_only(whole) || !digits_only(fraction))
    return false;
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size() || !(value > 0)) return false;
  *seconds = value;
  return true;
}

// The long options' codes lie above every byte, so that a missing value,
// which getopt_long tells by the option's code in optopt, is never taken for
// an unknown short option, which it tells by the letter.
enum : int { kParam = 0x100, kDuration, kHelp, kVersion };

}  // namespace

std::string parse_options(int argc, char** argv, Options* options) {
  static const option kOptions[] = {{"param", required_argument, nullptr, kParam},
                                    {"duration", required_argument, nullptr, kDuration},
                                    {"help", no_argument, nullptr, kHelp},
                                    {"version", no_argument, nullptr, kVersion},
                                    {nullptr, 0, nullptr, 0}};
  options->command_line.assign(argv, argv + argc);
  opterr = 0;  // the messages are the program's own
  optind = 0;  // a fresh scan, also when called again
  // "-" hands each operand over in its place: getopt_long's own reordering
  // would stop at the first operand once POSIXLY_CORRECT is set.
  std::vector<const char*> operands;
  for (;;) {
    const int found = getopt_long(argc, argv, "-", kOptions, nullptr);
    if (found == -1) break;
    switch (found) {
      case 1:
        operands.push_back(optarg);
        break;
      case kParam:
        options->params.push_back(optarg);
        break;
      case kDuration: {
        double seconds = 0;
        if (!read_seconds(optarg, &seconds))
          return "--duration needs a number of seconds above 0, not \"" + std::string(optarg) +
                 "\"";
        options->duration_s = seconds;
        break;
      }
      case kHelp:
        options->help = true;
        return "";
      case kVersion:
        options->version = true;
        return "";
      default:
        // getopt_long tells a missing value by the option's code, an unknown
        // long option by 0 (it was the argument just passed), a short one by
        // its letter.
        if (optopt == kParam) return "--param needs a NAME";
        if (optopt == kDuration) return "--duration needs a number of SECONDS";
        if (optopt == 0) {
          const std::string written = argv[optind - 1];
          return "unknown option " + written.substr(0, written.find('='));
        }
        return std::string("unknown option -") + static_cast<char>(optopt);
    }
  }
  // Those after "--".
  for (int index = optind; index < argc; ++index) operands.push_back(argv[index]);
  if (operands.size() < 1) return "missing operands ADDRESS and FILE";
  if (operands.size() < 2) return "missing operand FILE";
  if (operands.size() > 2) return "too many operands, from " + quoted(operands[2]) + " on";
  const std::optional<uint32_t> address = read_address(operands[0]);
  if (!address) return quoted(operands[0]) + " is not an address";
  options->address = *address;
  options->file = operands[1];
  if (options->file.empty()) return "FILE must not be empty";
  return "";
}

}  // namespace tolvo::record
