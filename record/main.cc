// tolvo-record: records what the driver library delivers for one device into
// a scenario file that the simulated libtolvo replays, until SIGINT, SIGTERM,
// SIGHUP or SIGABRT, or until --duration has passed.
#include <signal.h>

#include <atomic>
#include <iostream>

#include "record/options.h"
#include "record/record.h"

namespace {

// Set by the signal handler, polled by the recording; never cleared.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler may not take a lock");

// May run on any thread, the library's included: it touches only the flag.
void request_stop(int /*signal*/) { stop_requested.store(true); }

void print_help() {
  std::cout << tolvo::record::kUsage << "\n"
            << "Records what the device at ADDRESS (hexadecimal, as tolvo-cli --list shows it)\n"
            << "sends into FILE, a scenario that the simulated libtolvo replays.\n"
            << "\n"
            << "Options:\n"
            << "--param NAME \t also record the device's parameter NAME (repeatable)\n"
            << "--duration SECONDS \t stop after SECONDS (otherwise at SIGINT or SIGTERM)\n"
            << "--help \t display this usage\n"
            << "--version \t display the version" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGABRT, request_stop);
  signal(SIGTERM, request_stop);
  signal(SIGINT, request_stop);
  // A closed terminal or session ends the recording as a stop would, with
  // the file kept.
  signal(SIGHUP, request_stop);
  // A console whose reader has gone must not cost the recording: its lines are
  // lost, nothing else.
  signal(SIGPIPE, SIG_IGN);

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
