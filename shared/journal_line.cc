#include "shared/journal_line.h"

#include <cstdio>

namespace tolvo {

namespace {

// The ids are fixed for good: monitors and the catalog
// (packaging/tolvo.catalog) go by them.
constexpr LineKind kConnecting{kPriorityInfo, "c383e1268cc145df81a1477aa7a1dda6"};
constexpr LineKind kDisconnected{kPriorityWarning, "90171fdac06d440882f66354dc73a97e"};
constexpr LineKind kNoLongerConnected{kPriorityWarning, "cea675f552cb4284875956267127da55"};
constexpr LineKind kDeviceNotFound{kPriorityError, "705c79f314a0473382236c1a297d82c2"};
constexpr LineKind kLockError{kPriorityError, "cefba74b818b4500ab39138a8f174b03"};
constexpr LineKind kReadError{kPriorityError, "dcc37f7ef5574072af9a0955cd86b3c2"};
constexpr LineKind kSaveError{kPriorityError, "c956e97597d24b4ca7b7c7dd3e106204"};
constexpr LineKind kOtherError{kPriorityError, "d13bb2b5b2b84ad29b0629b7a2f9d106"};
constexpr LineKind kNotDurable{kPriorityWarning, "4afa61e0480e4bd2843771616e220791"};
constexpr LineKind kKeptBeside{kPriorityWarning, "3681f91451e941eeb0b6d83492d4fb86"};
constexpr LineKind kFormatWarning{kPriorityWarning, "8802c20332d045eaa5f763ac66db1ffd"};
constexpr LineKind kOutputDropped{kPriorityWarning, "9020962a1e52455f87cb41d047c0e78c"};
constexpr LineKind kViewerError{kPriorityError, "234617202a5640c8a75a59fdf4cce1e0"};
constexpr LineKind kOtherWarning{kPriorityWarning, "0b4f21f27e674360affd53326b6e84ff"};
constexpr LineKind kOutput{kPriorityInfo, "87f116b5f77e4c3ba1d4014422e7a3eb"};

struct Rule {
  std::string_view prefix;
  LineKind kind;
};

// Looked at in order; the first prefix that the line starts with gives its
// kind, whichever descriptor it goes to.
constexpr Rule kRules[] = {
    {"* Connecting to ", kConnecting},
    {"* Disconnected!", kDisconnected},
    {"* Device no longer connected", kNoLongerConnected},
    {"* Device not found", kDeviceNotFound},
    {"* Error locking settings file ", kLockError},
    {"* Error reading settings file ", kReadError},
    {"* Error parsing config file", kReadError},
    {"* Error saving settings file ", kSaveError},
    {"* Error ", kOtherError},
    {"Warning: Unknown format version", kFormatWarning},
    {"[Sandbox]:Cannot open display ", kViewerError},
    {"[Sandbox]:Lost the connection to display ", kViewerError},
    {"[Sandbox]:The window was destroyed", kViewerError},
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string hex(uint32_t value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(value));
  return digits;
}

}  // namespace

LineKind line_kind(int fd, std::string_view line) {
  for (const Rule& rule : kRules) {
    if (starts_with(line, rule.prefix)) return rule.kind;
  }
  if (fd != 2) return kOutput;
  // The settings file's other lines at the stop: kept, or saved but not
  // durably.
  if (starts_with(line, "* Settings file ")) {
    return line.find(" saved, but ") != std::string_view::npos ? kNotDurable : kKeptBeside;
  }
  // What the console says of the lines that it dropped.
  if (line.find("of output were not written") != std::string_view::npos) return kOutputDropped;
  return kOtherWarning;
}

std::vector<std::string> journal_fields(int fd, std::string_view line, const LineDevice* device,
                                        std::string_view identifier) {
  const LineKind kind = line_kind(fd, line);
  std::vector<std::string> fields;
  fields.push_back("MESSAGE=" + std::string(line));
  fields.push_back("PRIORITY=" + std::to_string(kind.priority));
  fields.push_back(std::string("MESSAGE_ID=") + kind.message_id);
  fields.push_back("SYSLOG_IDENTIFIER=" + std::string(identifier));
  if (device != nullptr) {
    fields.push_back("TOLVO_DEVICE_ID=" + hex(device->id));
    fields.push_back("TOLVO_DEVICE_ADDRESS=" + hex(device->address));
    fields.push_back("TOLVO_DEVICE_NAME=" + device->name);
  }
  return fields;
}

}  // namespace tolvo
