/*
 * Checks the demo scenario both through the lookups devices_at and find_parameter and directly on
 * its devices' motion and events.
 */
#include <gtest/gtest.h>

#include "driver/events.h"
#include "simulator/scenario.h"

namespace tolvo::sim {
namespace {

TEST(DemoScenarioTest, TwoDevicesStreamingUntilStopped) {
  Scenario s = demo_scenario();
  std::vector<connected_device_info> listed = devices_at(s, 0);
  // Stops here on a wrong size, since the indexing below would run past the end.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, VEKTA_DEVICE_ID);
  EXPECT_EQ(listed[0].address, 0x1Au);
  EXPECT_EQ(listed[0].name, "Vekta board (simulated)");
  EXPECT_EQ(listed[1].id, 0x0B8C0001u);
  EXPECT_EQ(listed[1].address, 0x2Bu);
  EXPECT_EQ(listed[1].name, "Touch panel (simulated)");
  EXPECT_EQ(find_parameter(s, VEKTA_DEVICE_ID, "vekta.method"), 2u);
  // The panel has no params, and the board's value must not leak across ids.
  EXPECT_EQ(find_parameter(s, 0x0B8C0001, "vekta.method"), std::nullopt);
  for (const Device& d : s.devices) {
    ASSERT_TRUE(d.motion);
    EXPECT_EQ(d.motion->count, 0u);
    EXPECT_EQ(d.motion->interval_us, 10000u);
    EXPECT_TRUE(d.events.empty());
  }
}

}  // namespace
}  // namespace tolvo::sim
