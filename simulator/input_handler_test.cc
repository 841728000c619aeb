/*
 * Takes one library InputHandler through set, get and delete with the trace going to a file, then
 * compares that file with the calls made.
 */
#include <gtest/gtest.h>

#include "driver/tolvo.h"
#include "simulator/trace.h"
#include "tests/harness/files.h"

namespace tolvo::sim {
namespace {

using test::read_lines;
using test::TestDir;

TEST(InputHandlerTest, KeepsItsSettingsAndTracesEachCall) {
  TestDir dir;
  ASSERT_EQ(open_trace(dir.file("trace"), false), "");
  auto* handler = new input::InputHandler;
  DeviceSettingsMap settings;
  settings[1].id = 1;
  settings[2].name = "Two";
  handler->set_settings(settings);
  DeviceSettingsMap back = handler->get_settings();
  EXPECT_EQ(back.size(), 2u);
  EXPECT_EQ(back[2].name, "Two");
  EXPECT_TRUE(handler->get_settings().count(1));
  // Traced as 0 because set_settings counts the map it is given, not the two entries it replaces.
  handler->set_settings({});
  // Must precede read_lines, as the destructor writes the last expected line.
  delete handler;
  EXPECT_EQ(read_lines(dir.file("trace")),
            (std::vector<std::string>{"set_settings 2", "get_settings 2", "get_settings 2",
                                      "set_settings 0", "~InputHandler"}));
  open_trace("", false);
}

}  // namespace
}  // namespace tolvo::sim
