// One recording: the device at the options' address, from start to stop,
// into the options' file.
#pragma once

#include <atomic>

#include "record/options.h"

namespace tolvo::record {

// Returns the program's exit status: 0 once the file is in place, 3 once it is
// in place after the device went from the library's list, 1 when there was no
// device or the file could not be put in place whole and durable.
int record_device(const Options& options, const std::atomic<bool>& stop_requested);

}  // namespace tolvo::record
