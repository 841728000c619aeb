// Rules over the library's device list that more than one program follows,
// so that tolvo-cli and tolvo-record see a list alike.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "driver/tolvo.h"

namespace tolvo {

// The device at `address`: the last entry there in the library's order, as
// "--run" has always taken it; none when no entry is there.
const connected_device_info* device_at(const std::vector<connected_device_info>& devices,
                                       uint32_t address);

// The status of the pair (`id`, `address`) as a supervisor judges it: 0 when
// any of its entries says it is disconnected (the pair may be listed as
// running as well), otherwise the last entry's; none when it is not listed.
std::optional<uint32_t> pair_status(const std::vector<connected_device_info>& devices, uint32_t id,
                                    uint32_t address);

}  // namespace tolvo
