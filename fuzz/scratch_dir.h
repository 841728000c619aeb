// Where a fuzz target writes the files that it feeds its reader.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tolvo::fuzz {

// A directory of this process's own, on tmpfs where there is one (a save
// syncs its file), made on first use and removed at exit. Never destroyed, so
// that the exit handler that removes it can still use it.
inline const std::string& scratch_dir() {
  static const std::string& dir = *new std::string([] {
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    pattern += "/tolvo-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return pattern;
  }());
  return dir;
}

// Writes `content` to the scratch file NAME, as a fuzz input is fed to a
// reader; its path.
inline std::string write_scratch_file(const std::string& name, const std::string& content) {
  const std::string path = scratch_dir() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

}  // namespace tolvo::fuzz
