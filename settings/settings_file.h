// Reading and writing the settings file (libconfig syntax).
#pragma once

#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

#include "driver/tolvo.h"
#include "shared/file_identity.h"
#include "shared/temporary_file.h"

namespace tolvo {

// Set when the settings file could not be used (it failed to parse, is not a
// valid settings file, or exists but cannot be read); a file that failed to
// load is never rewritten.
extern bool settings_load_failed;

// The most that the settings file, with the files it includes, may hold: far
// above any real one, and a bound on what a device or a runaway file at the
// path can make the loader take in.
constexpr size_t kMaxSettingsFileBytes = size_t{16} << 20;

// Reads the file at `path` into device_settings, echoing what it reads on
// `out`. Returns "" when the file was read or does not exist; otherwise the one
// line (without newline) that the program reports on standard error, after
// emptying the table and setting settings_load_failed.
[[nodiscard]] std::string load_settings(const std::string& path, std::ostream& out = std::cout);

// What a check of a settings file found. Each line is "FILE:LINE: message"
// ("FILE: message" where no line can be told), FILE being the file that the
// problem is in, the settings file or one that it includes.
struct SettingsCheck {
  struct Problem {
    bool warning = false;  // read, but maybe not as meant: the file still loads
    std::string line;      // control characters escaped, as printable() does
  };
  bool missing = false;           // nothing at the path: a load takes it for no settings
  std::vector<Problem> problems;  // in the order found; a warning's message starts "warning: "
  size_t error_count = 0;

  // Whether load_settings takes the file as it is.
  bool loads() const { return error_count == 0; }
  void add(bool warning, const std::string& line);
};

// Reads the file at `path` as load_settings does, with the same bounds and
// rules, into `table` rather than device_settings, and without echo lines.
// It goes on past a fault to find every one it can, and warns of what the
// load ignores (settings it does not read, calibration values past the
// eighth, names that are not strings) or reads other than written (a
// negative integer as its 32 bits, a repeated id or parameter, another
// version). A missing file is one error, and `missing`.
SettingsCheck check_settings(const std::string& path, DeviceSettingsMap& table);

// What became of a save, and the one line (without newline) to report about
// it: "" when it was replaced, or kept with no copy.
struct SettingsSaved {
  ReplaceStatus status = ReplaceStatus::not_replaced;
  std::string line;
};

// Writes device_settings to the file at `path`, echoing each parameter on
// `out`. The file is replaced whole or not at all; when it is not, the line
// names the file and what failed. A table that the file cannot hold as it is
// (a NUL byte in a name, a calibration value that is not finite, more than
// kMaxSettingsFileBytes) is not saved. With `loaded`, the identity of the file
// that the table was loaded from, a file that holds other bytes since is kept
// and the table goes beside it (ReplaceStatus::kept_changed, and the line
// names where), or, with `write_copy` false (the run changed nothing that was
// loaded), nowhere (kept_changed_no_copy, no line).
[[nodiscard]] SettingsSaved save_settings(const std::string& path, std::ostream& out = std::cout,
                                          const FileIdentity* loaded = nullptr,
                                          bool write_copy = true);

// For a file that failed to load: it is left as it is, and device_settings
// goes beside it, to beside_path(path), with the owner, group and mode of the
// file that `read` describes (kept_changed; the line names the copy).
[[nodiscard]] SettingsSaved save_settings_beside(const std::string& path,
                                                 std::ostream& out = std::cout,
                                                 const FileIdentity* read = nullptr);

}  // namespace tolvo
