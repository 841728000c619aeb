// The project's own names for what the library's records carry: the library
// defines only the numbers, and driver/tolvo.h only its own declarations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/tolvo.h"

namespace tolvo {

// The device id of the two-camera Vekta touch board.
constexpr uint32_t VEKTA_DEVICE_ID = 0x0B8C000E;

// The values of input_event::type. The library may send others, which the
// programs treat as unknown.
constexpr uint32_t EVENT_POINTER = 0;
constexpr uint32_t EVENT_KEY = 1;
constexpr uint32_t EVENT_STATUS = 2;
constexpr uint32_t EVENT_DATA = 3;

// The values of data_payload::kind for the Vekta board's two cameras.
constexpr uint32_t DATA_CAMERA_POSITION = 1;  // value_a, value_b: int32
constexpr uint32_t DATA_CAMERA_ANGLE = 2;     // value_a, value_b: float bits
constexpr uint32_t DATA_CAMERA_WIDTH = 3;     // value_a, value_b: int32

// Where the payload's three 32-bit words begin, whatever the type: raw words
// are copied in and out from here.
constexpr size_t EVENT_PAYLOAD_OFFSET = offsetof(input_event, pointer);
static_assert(EVENT_PAYLOAD_OFFSET == offsetof(input_event, data));

}  // namespace tolvo
