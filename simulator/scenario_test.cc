/*
 * Checks lookups on scenarios built in memory: which devices are listed at a given time and with
 * what status, and which device or parameter is found when several share an id.
 */
#include "simulator/scenario.h"

#include <gtest/gtest.h>

namespace tolvo::sim {
namespace {

TEST(ScenarioTest, TimelineDecidesListingAndStatus) {
  Scenario s;
  // With an empty timeline the device is listed at every time tested, with status 1.
  Device always{1, 0x10, "always", {}, {}, {}, {}};
  // Each step is time, absent flag, status: a step holds from its own time until the next, so 99
  // lists nothing, 100 to 199 gives status 1, and 300 removes the device until 400.
  Device timed{
      2,  0x20, "timed", {{100, false, 1}, {200, false, 0}, {300, true, 1}, {400, false, 7}},
      {}, {},   {}};
  s.devices = {always, timed};
  struct Case {
    int64_t at;
    std::vector<uint32_t> listed_ids;
    // Compared only when both devices are listed; elsewhere the 0 is a filler.
    uint32_t timed_status;
  } cases[] = {
      {0, {1}, 0},      {99, {1}, 0},  {100, {1, 2}, 1}, {199, {1, 2}, 1},
      {200, {1, 2}, 0}, {300, {1}, 0}, {399, {1}, 0},    {400, {1, 2}, 7},
  };
  for (const Case& c : cases) {
    std::vector<connected_device_info> listed = devices_at(s, c.at);
    std::vector<uint32_t> ids;
    ids.reserve(listed.size());
    for (const connected_device_info& info : listed) ids.push_back(info.id);
    EXPECT_EQ(ids, c.listed_ids) << "at " << c.at;
    EXPECT_EQ(listed[0].status, 1u);
    EXPECT_EQ(listed[0].reserved, 0u);
    EXPECT_EQ(listed[0].address, 0x10u);
    EXPECT_EQ(listed[0].name, "always");
    if (listed.size() == 2) {
      EXPECT_EQ(listed[1].status, c.timed_status) << "at " << c.at;
    }
  }
}

// The first device of the scenario with the pair, and the first of an id that
// lists a parameter, win over later ones.
TEST(ScenarioTest, TheFirstMatchInScenarioOrderWins) {
  Scenario s;
  Device first{1, 0x10, "first", {}, {{"p", 1}}, {}, {}};
  Device other_address{1, 0x20, "other address", {}, {{"p", 2}, {"q", 3}}, {}, {}};
  Device same_pair{1, 0x10, "same pair", {}, {{"p", 4}}, {}, {}};
  s.devices = {first, other_address, same_pair};
  ASSERT_NE(find_device(s, 1, 0x10), nullptr);
  EXPECT_EQ(find_device(s, 1, 0x10)->name, "first");
  ASSERT_NE(find_device(s, 1, 0x20), nullptr);
  EXPECT_EQ(find_device(s, 1, 0x20)->name, "other address");
  EXPECT_EQ(find_device(s, 2, 0x10), nullptr);
  EXPECT_EQ(find_device(s, 1, 0x30), nullptr);
  EXPECT_EQ(find_parameter(s, 1, "p"), 1u);
  // The first device of id 1 has no "q", so the search goes on to the second.
  EXPECT_EQ(find_parameter(s, 1, "q"), 3u);
  EXPECT_EQ(find_parameter(s, 1, "r"), std::nullopt);
  EXPECT_EQ(find_parameter(s, 2, "p"), std::nullopt);
}

}  // namespace
}  // namespace tolvo::sim
