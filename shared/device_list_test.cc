#include "shared/device_list.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvo {
namespace {

connected_device_info entry(uint32_t id, uint32_t address, uint32_t status, std::string name) {
  return {id, address, 0, status, std::move(name)};
}

// Each row tells one rule apart from its likely wrong forms: the first match
// instead of the last, a match on the id, the first status instead of any 0.
TEST(DeviceList, TheDeviceAtAnAddressIsTheLastListedThere) {
  struct Case {
    const char* what;
    std::vector<connected_device_info> devices;
    const char* found;  // the entry's name, or nullptr
  };
  const Case cases[] = {
      {"empty list", {}, nullptr},
      {"no entry there", {entry(0x1a, 0x2b, 1, "id matches, address not")}, nullptr},
      {"one entry", {entry(1, 0x1a, 1, "board")}, "board"},
      {"the last of two",
       {entry(1, 0x1a, 1, "first"), entry(2, 0x2b, 1, "other"), entry(3, 0x1a, 0, "last")},
       "last"},
  };
  for (const Case& c : cases) {
    const connected_device_info* found = device_at(c.devices, 0x1a);
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr) << c.what;
    } else {
      ASSERT_NE(found, nullptr) << c.what;
      EXPECT_EQ(found->name, c.found) << c.what;
    }
  }
}

TEST(DeviceList, APairIsDisconnectedWhenAnyOfItsEntriesSaysSo) {
  struct Case {
    const char* what;
    std::vector<connected_device_info> devices;
    std::optional<uint32_t> status;
  };
  const Case cases[] = {
      {"not listed", {entry(1, 0x2b, 1, ""), entry(2, 0x1a, 1, "")}, std::nullopt},
      {"listed", {entry(1, 0x1a, 1, "")}, 1u},
      {"the last status of several", {entry(1, 0x1a, 1, ""), entry(1, 0x1a, 7, "")}, 7u},
      {"0 first", {entry(1, 0x1a, 0, ""), entry(1, 0x1a, 1, "")}, 0u},
      {"0 last", {entry(1, 0x1a, 1, ""), entry(1, 0x1a, 0, "")}, 0u},
      {"0 of another pair", {entry(2, 0x1a, 0, ""), entry(1, 0x1a, 3, "")}, 3u},
  };
  for (const Case& c : cases) EXPECT_EQ(pair_status(c.devices, 1, 0x1a), c.status) << c.what;
}

}  // namespace
}  // namespace tolvo
