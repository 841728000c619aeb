// tolvo-cli: makes the process stoppable by signal, brings the driver library
// up, runs at most one command chosen by the first argument, and always shuts
// the library down again.
#include <iostream>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "shared/console.h"
#include "shared/stop_signal.h"

namespace tolvo {

void print_usage() {
  std::cout << "Usage: "
            << "tolvo-cli [OPTIONS]" << std::endl;
  std::cout << "\n";
  std::cout << "Options:" << std::endl;
  std::cout << "--help \t Display this usage" << std::endl;
  std::cout << "--list \t List available devices" << std::endl;
  std::cout << "--run {address} \t Run the given device address" << std::endl;
  std::cout << "--auto \t Start tolvo-cli in automathic mode" << std::endl;
}

}  // namespace tolvo

int main(int argc, char** argv) {
  // Before the first line: a reader that stops reading must hold up neither
  // the device's stop nor the library's shutdown.
  tolvo::console::install("tolvo-cli", "* ");
  // Installed first, so that a signal that arrives before a command starts
  // waiting is not lost; "tolvo-cli --auto | head -1" must still save the settings.
  const std::atomic<bool>& stop_requested = tolvo::install_stop_signals();

  std::vector<tolvo::connected_device_info> device_list;
  // The library comes up before any argument is looked at, even for "--help".
  auto* core = new tolvo::Core();
  core->init();

  int status = 0;
  if (argc > 1) {
    const std::string_view command = argv[1];
    if (command == "--help") {
      tolvo::print_usage();
    } else if (command == "--list") {
      tolvo::list_devices(*core, device_list);
    } else if (command == "--run") {
      if (argc > 2) tolvo::run_device(*core, device_list, argv[2], stop_requested);
    } else if (command == "--auto") {
      status = tolvo::auto_mode(*core, device_list, stop_requested, TOLVO_SETTINGS_FILE);
    }
  }

  core->shutdown();
  delete core;
  return status;
}
