/*
 * Checks that an update changes only what it carries, merges params by key, and creates an entry
 * for an unknown id. The steps share one map, so each builds on the last.
 */
#include "simulator/settings_update.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

namespace tolvo::sim {
namespace {

TEST(SettingsUpdateTest, CreatesReplacesAndSetsParamsOneByOne) {
  DeviceSettingsMap settings;
  input::DeviceSettingsEntry kept;
  kept.name = "Kept";
  kept.id = 7;
  kept.calibration = {9, 9, 9, 9, 9, 9, 9, 9};
  kept.params = {{"a", 1}, {"b", 2}};
  settings[7] = kept;

  // b goes from 2 to 20, c is added, and a keeps its 1.
  SettingsUpdate params_only{0, 7, std::nullopt, std::nullopt, {{"b", 20}, {"c", 30}}};
  apply_settings_update(params_only, &settings);
  EXPECT_EQ(settings[7].name, "Kept");
  EXPECT_EQ(settings[7].calibration, kept.calibration);
  EXPECT_EQ(settings[7].params, (std::map<std::string, uint32_t>{{"a", 1}, {"b", 20}, {"c", 30}}));

  std::array<float, 8> identity{1, 0, 0, 0, 1, 0, 0, 0};
  // Empty params remove nothing, so the three from before remain.
  apply_settings_update({0, 7, "Renamed", identity, {}}, &settings);
  EXPECT_EQ(settings[7].name, "Renamed");
  EXPECT_EQ(settings[7].calibration, identity);
  EXPECT_EQ(settings[7].params.size(), 3u);

  // Fields absent from the update get defaults: the name Unknown and a zero calibration.
  apply_settings_update({0, 0x0B8C000E, std::nullopt, std::nullopt, {{"x.gain", 3}}}, &settings);
  const input::DeviceSettingsEntry& created = settings[0x0B8C000E];
  EXPECT_EQ(created.id, 0x0B8C000Eu);
  EXPECT_EQ(created.name, "Unknown");
  EXPECT_EQ(created.calibration, (std::array<float, 8>{}));
  EXPECT_EQ(created.params, (std::map<std::string, uint32_t>{{"x.gain", 3}}));
  EXPECT_EQ(settings.size(), 2u);
}

}  // namespace
}  // namespace tolvo::sim
