#include "settings/device_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "driver/events.h"
#include "settings/settings_file.h"
#include "tests/harness/files.h"

namespace tolvo {
namespace {

input::DeviceSettingsEntry vekta() {
  input::DeviceSettingsEntry entry;
  entry.name = "Vekta board";
  entry.id = VEKTA_DEVICE_ID;
  entry.calibration = {1.0625f, 0, 0.015625f, 0, 0.9375f, -0.03125f, 0, 0};
  entry.params = {{"vekta.method", 2}, {"x.gain", 3}};
  return entry;
}

// What a run compares to tell whether it changed what it loaded: every field
// counts, and the calibration by its bits.
TEST(SameSettings, EveryFieldAndEveryBitCounts) {
  const DeviceSettingsMap loaded = {{VEKTA_DEVICE_ID, vekta()}};
  struct Case {
    const char* what;
    void (*change)(DeviceSettingsMap&);
    bool same;
  };
  const Case cases[] = {
      {"nothing", [](DeviceSettingsMap&) {}, true},
      {"the name", [](DeviceSettingsMap& t) { t[VEKTA_DEVICE_ID].name = "Vekta"; }, false},
      {"the stored id", [](DeviceSettingsMap& t) { t[VEKTA_DEVICE_ID].id = 1; }, false},
      {"a calibration value",
       [](DeviceSettingsMap& t) { t[VEKTA_DEVICE_ID].calibration[7] = 0.5f; }, false},
      {"0.0 to -0.0", [](DeviceSettingsMap& t) { t[VEKTA_DEVICE_ID].calibration[1] = -0.0f; },
       false},
      {"a parameter's value", [](DeviceSettingsMap& t) { t[VEKTA_DEVICE_ID].params["x.gain"] = 4; },
       false},
      {"a parameter more", [](DeviceSettingsMap& t) { t[VEKTA_DEVICE_ID].params["y.gain"] = 0; },
       false},
      {"an entry more", [](DeviceSettingsMap& t) { t[5]; }, false},
      {"no entry", [](DeviceSettingsMap& t) { t.clear(); }, false},
  };
  for (const Case& c : cases) {
    DeviceSettingsMap changed = loaded;
    c.change(changed);
    EXPECT_EQ(same_settings(loaded, changed), c.same) << c.what;
    EXPECT_EQ(same_settings(changed, loaded), c.same) << c.what;
  }
  DeviceSettingsMap with_nan = loaded;
  with_nan[VEKTA_DEVICE_ID].calibration[0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(same_settings(with_nan, with_nan)) << "a NaN is the NaN it was";
}

// The table is kept in id order, an id with the top bit set last, and a save
// then a load give back the same table in the same order.
TEST(DeviceSettingsTable, ComesBackInIdOrderThroughASaveAndALoad) {
  test::TestDir dir;
  const std::string path = dir.file("settings.conf");
  device_settings.clear();
  device_settings[0x80000001u].id = 0x80000001u;
  device_settings[VEKTA_DEVICE_ID] = vekta();
  device_settings[5].id = 5;
  const DeviceSettingsMap saved = device_settings;
  std::ostringstream echo;
  ASSERT_EQ(save_settings(path, echo).status, ReplaceStatus::replaced);

  device_settings.clear();
  ASSERT_EQ(load_settings(path, echo), "");
  std::vector<uint32_t> ids;
  for (const auto& [id, entry] : device_settings) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{5, VEKTA_DEVICE_ID, 0x80000001u}));
  EXPECT_TRUE(same_settings(device_settings, saved));
  device_settings.clear();
}

}  // namespace
}  // namespace tolvo
