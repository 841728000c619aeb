// tolvo-record: records what the driver library delivers for one device into
// a scenario file that the simulated libtolvo replays, until SIGINT, SIGTERM,
// SIGHUP or SIGABRT, or until --duration has passed.
#include <iostream>

#include "record/options.h"
#include "record/record.h"
#include "shared/stop_signal.h"

namespace {

void print_help() {
  std::cout << tolvo::record::kUsage << "\n"
            << "Records what the device at ADDRESS (hexadecimal, as tolvo-cli --list shows it)\n"
            << "sends into FILE, a scenario that the simulated libtolvo replays.\n"
            << "\n"
            << "Options:\n"
            << "--param NAME \t also record the device's parameter NAME (repeatable)\n"
            << "--duration SECONDS \t stop after SECONDS (otherwise at SIGINT, SIGTERM or SIGHUP)\n"
            << "--help \t display this usage\n"
            << "--version \t display the version\n"
            << "\n"
            << "A long option may be shortened to any prefix that names it alone (--dur 10)."
            << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed terminal or session ends the recording as a stop would, with the file kept.
  const std::atomic<bool>& stop_requested = tolvo::install_stop_signals();

  tolvo::record::Options options;
  if (std::string error = tolvo::record::parse_options(argc, argv, &options); !error.empty()) {
    std::cerr << "tolvo-record: " << error << "\n" << tolvo::record::kUsage << std::endl;
    return 2;
  }
  if (options.help) {
    print_help();
    return 0;
  }
  if (options.version) {
    std::cout << "tolvo-record " << TOLVO_VERSION << std::endl;
    return 0;
  }
  return tolvo::record::record_device(options, stop_requested);
}
