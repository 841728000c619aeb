// libFuzzer target for the simulator's scenario reader, which reads a device's
// events list in pieces apart from the rest of the text: every input either
// loads or is reported in one line; a failed load leaves the scenario as it
// was; and a text without includes or NUL bytes that libconfig cannot parse
// is reported with the syntax error that libconfig's own reading meets, at
// the same line.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <libconfig.h++>
#include <string>

#include "fuzz/scratch_dir.h"
#include "simulator/scenario.h"

namespace {

void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "scenario_fuzz: %s\n%s\n", what, detail.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = tolvo::fuzz::write_scratch_file("scenario.cfg", input);
  tolvo::sim::Scenario scenario;
  scenario.init_delay_ms = 7;
  const std::string error = tolvo::sim::load_scenario(path, scenario);
  if (error.find('\n') != std::string::npos) fail("an error line holds a newline", error);
  if (!error.empty() && (scenario.init_delay_ms != 7 || !scenario.devices.empty()))
    fail("a failed load changed the scenario", error);

  if (input.find('@') != std::string::npos || input.find('\0') != std::string::npos) return 0;
  libconfig::Config judge;
  try {
    judge.readString(input.c_str());
  } catch (const libconfig::ParseException& e) {
    const std::string expected = path + ":" + std::to_string(e.getLine()) + ": " + e.getError();
    if (error != expected) fail("another error than libconfig's", expected + "\n" + error);
  }
  return 0;
}
