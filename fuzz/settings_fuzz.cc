// libFuzzer target for the settings loader. Every input either loads or is
// reported; the loader never writes the file; tolvo-settings' check takes
// exactly the inputs that load, and reads the same table from them; and
// whatever loads comes back unchanged through a save and a second load.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/scratch_dir.h"
#include "settings/device_settings.h"
#include "settings/settings_file.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// One line per entry, with every bit of every value.
std::string describe(const tolvo::DeviceSettingsMap& table) {
  std::ostringstream text;
  for (const auto& [key, entry] : table) {
    text << key << " " << entry.id << " [" << entry.name << "]";
    for (float value : entry.calibration) text << " " << std::hexfloat << value;
    for (const auto& [name, value] : entry.params) text << " [" << name << "]=" << value;
    text << "\n";
  }
  return text.str();
}

void reset() {
  tolvo::device_settings.clear();
  tolvo::settings_load_failed = false;
}

void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "settings_fuzz: %s\n%s\n", what, detail.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = tolvo::fuzz::write_scratch_file("settings.conf", input);
  struct stat before {};
  stat(path.c_str(), &before);

  reset();
  std::ostringstream printed;
  std::string error = tolvo::load_settings(path, printed);

  struct stat after {};
  stat(path.c_str(), &after);
  if (read_file(path) != input || before.st_ino != after.st_ino ||
      before.st_mtim.tv_nsec != after.st_mtim.tv_nsec ||
      before.st_mtim.tv_sec != after.st_mtim.tv_sec) {
    fail("the loader changed the file", input);
  }

  tolvo::DeviceSettingsMap checked;
  const tolvo::SettingsCheck found = tolvo::check_settings(path, checked);
  if (found.loads() != error.empty()) fail("the check and the load disagree", error + "\n" + input);
  for (const tolvo::SettingsCheck::Problem& problem : found.problems) {
    if (problem.line.find('\n') != std::string::npos)
      fail("a check line holds a newline", problem.line);
  }

  if (!error.empty()) {
    // The file at fault may be one that the input includes.
    bool known = error == "* Error parsing config file" ||
                 error.rfind("* Error reading settings file ", 0) == 0;
    if (!known || error.find('\n') != std::string::npos) fail("unexpected error line", error);
    if (!tolvo::device_settings.empty() || !tolvo::settings_load_failed) {
      fail("a failed load kept settings or left the flag clear", error);
    }
    reset();
    return 0;
  }
  if (tolvo::settings_load_failed) fail("a load that succeeded set the flag", input);

  // What loaded must survive a save and a load bit for bit.
  const std::string loaded = describe(tolvo::device_settings);
  if (describe(checked) != loaded)
    fail("the check read another table", loaded + "---\n" + describe(checked));
  const std::string copy = tolvo::fuzz::scratch_dir() + "/copy.conf";
  std::ostringstream echoed;
  std::string save_error = tolvo::save_settings(copy, echoed).line;
  if (!save_error.empty()) fail("a loaded table did not save", save_error);
  tolvo::device_settings.clear();
  std::string reload_error = tolvo::load_settings(copy, echoed);
  if (!reload_error.empty())
    fail("a saved file did not load", reload_error + "\n" + read_file(copy));
  if (describe(tolvo::device_settings) != loaded) {
    fail("a round trip changed the table", loaded + "---\n" + describe(tolvo::device_settings));
  }
  reset();
  return 0;
}
