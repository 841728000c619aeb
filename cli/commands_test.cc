// The integer base of standard output: "--list" and "--run" switch it to hex
// right before their numbers and leave it there for the rest of the process.
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "tests/harness/files.h"

namespace tolvo {
namespace {

const char kOneDevice[] = "devices = ( { id = 0x0B8C000E; address = 0x1A; name = \"Vekta\"; } );";

struct Case {
  const char* what;
  const char* scenario;
  std::function<void(Core&, std::vector<connected_device_info>&)> command;
  std::string out;
  bool hex_after;
};

TEST(HexBase, SwitchedBeforeTheFirstNumberAndNeverBack) {
  const std::atomic<bool> stop{true};  // a run starts and stops at once
  const Case cases[] = {
      {"a listing", kOneDevice, [](Core& core, auto& list) { list_devices(core, list); },
       "* Available devices:\n\tdev: Vekta\taddress: 1a\tid: b8c000e\n", true},
      {"an empty listing prints no number and leaves the base", "",
       [](Core& core, auto& list) { list_devices(core, list); }, "* Available devices:\n", false},
      {"a run", kOneDevice, [&](Core& core, auto& list) { run_device(core, list, "1a", stop); },
       "* Device found!\n* Device to run:b8c000e:\n", true},
      {"a run that finds nothing", "",
       [&](Core& core, auto& list) { run_device(core, list, "1a", stop); },
       "* Device to run:0:\n* Device not found, aborting\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestDir dir;
    test::write_file(dir.file("scenario.cfg"), c.scenario);
    ASSERT_EQ(setenv("TOLVO_SIM_SCENARIO", dir.file("scenario.cfg").c_str(), 1), 0);

    std::ostringstream captured;
    std::streambuf* original = std::cout.rdbuf(captured.rdbuf());
    std::cout.setf(std::ios::dec, std::ios::basefield);
    std::vector<connected_device_info> device_list;
    auto* core = new Core();
    core->init();
    c.command(*core, device_list);
    core->shutdown();
    delete core;
    std::cout << 26 << "\n";  // a number written later in the process
    std::ios::fmtflags base = std::cout.flags() & std::ios::basefield;
    std::cout.setf(std::ios::dec, std::ios::basefield);
    std::cout.rdbuf(original);

    EXPECT_EQ(captured.str(), c.out + (c.hex_after ? "1a\n" : "26\n"));
    EXPECT_EQ(base, c.hex_after ? std::ios::hex : std::ios::dec);
  }
  unsetenv("TOLVO_SIM_SCENARIO");
}

}  // namespace
}  // namespace tolvo
