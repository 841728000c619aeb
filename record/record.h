// One recording: the device at the options' address, from start to stop,
// into the options' file.
#pragma once

#include <atomic>

#include "record/options.h"

namespace tolvo::record {

// Returns the program's exit status: 0 once the file is in place, 1 when
// there was no device or the file could not be written (nothing is then left
// at the file's path).
int record_device(const Options& options, const std::atomic<bool>& stop_requested);

}  // namespace tolvo::record
