/*
 * Checks two rules of the table itself that loading and saving build on: indexing an absent id
 * inserts a default entry, and iteration follows the ids in ascending unsigned order.
 */
#include "settings/device_settings.h"

#include <gtest/gtest.h>

#include "driver/events.h"

namespace tolvo {
namespace {

class DeviceSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { device_settings.clear(); }
  void TearDown() override { device_settings.clear(); }
};

TEST_F(DeviceSettingsTest, EntryForAnAbsentIdIsAddedOnceWithDefaults) {
  input::DeviceSettingsEntry& entry = device_settings[42];
  EXPECT_EQ(entry.name, "Unknown");
  EXPECT_EQ(entry.id, 0u);
  for (float value : entry.calibration) EXPECT_EQ(value, 0.0f);
  EXPECT_TRUE(entry.params.empty());

  entry.params["p"] = 7;
  EXPECT_EQ(device_settings[42].params.at("p"), 7u);
  EXPECT_EQ(device_settings.size(), 1u);
}

TEST_F(DeviceSettingsTest, IdsWithTheTopBitSetComeLast) {
  // The ids go in from largest to smallest, so insertion order cannot pass for sorting. Compared
  // as signed ints, 0x80000001 would be negative and come before 5.
  device_settings[0x80000001u];
  device_settings[VEKTA_DEVICE_ID];
  device_settings[5];
  std::vector<uint32_t> ids;
  for (const auto& [id, entry] : device_settings) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{5, VEKTA_DEVICE_ID, 0x80000001u}));
}

}  // namespace
}  // namespace tolvo
