// A console line as the journal keeps it: its priority, the id of its kind
// (which the catalog explains, `journalctl -x`) and the device it is about,
// each a field of its own, so that a monitor can filter on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo {

// syslog's priorities, as the journal's PRIORITY= field holds them.
constexpr int kPriorityError = 3;
constexpr int kPriorityWarning = 4;
constexpr int kPriorityInfo = 6;

// One kind of line: its priority and its MESSAGE_ID (32 lowercase hex digits).
struct LineKind {
  int priority;
  const char* message_id;
};

// The kind of `line` (without its newline), written to descriptor `fd`.
// Lines that no kind claims are the programs' plain output on standard
// output, and warnings on standard error.
LineKind line_kind(int fd, std::string_view line);

// The device a line is about.
struct LineDevice {
  uint32_t id;
  uint32_t address;
  std::string name;  // as printed: control characters escaped
};

// The journal entry's fields, "NAME=value" each: MESSAGE, PRIORITY,
// MESSAGE_ID, SYSLOG_IDENTIFIER and, with a device, TOLVO_DEVICE_ID and
// TOLVO_DEVICE_ADDRESS (hex without prefix, as the console prints them) and
// TOLVO_DEVICE_NAME.
std::vector<std::string> journal_fields(int fd, std::string_view line, const LineDevice* device,
                                        std::string_view identifier);

}  // namespace tolvo
