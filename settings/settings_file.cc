// Placeholder until the settings store lands.
#include "settings/settings_file.h"

namespace tolvo {
bool settings_load_failed = false;
std::string load_settings(const std::string&, std::ostream&) { return ""; }
std::string save_settings(const std::string&, std::ostream&) { return ""; }
}  // namespace tolvo
