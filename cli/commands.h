// The commands of tolvo-cli; main dispatches to one of them.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "driver/tolvo.h"

namespace tolvo {

void print_usage();
void list_devices(Core& core, std::vector<connected_device_info>& device_list);
void run_device(Core& core, std::vector<connected_device_info>& device_list, const char* address,
                const std::atomic<bool>& stop_requested);
// Returns the program's exit status: non-zero when the settings could not be saved.
int auto_mode(Core& core, std::vector<connected_device_info>& device_list,
              const std::atomic<bool>& stop_requested, const std::string& settings_path);

}  // namespace tolvo
