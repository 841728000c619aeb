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
// The exit statuses of tolvo-cli, beside 0 for a run that went as it should.
// 2 is left to the simulated library, which exits with it on a bad scenario.
constexpr int kExitNotSaved = 1;     // the settings file was not replaced
constexpr int kExitNotLocked = 3;    // another --auto has the settings file
constexpr int kExitNotDurable = 4;   // saved, but the directory's sync failed
constexpr int kExitKeptChanged = 5;  // the file was changed or rejected; saved beside it

// Returns the program's exit status: 0 or one of the above.
int auto_mode(Core& core, std::vector<connected_device_info>& device_list,
              const std::atomic<bool>& stop_requested, const std::string& settings_path);

}  // namespace tolvo
