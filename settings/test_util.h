// Helpers shared by the settings tests: scratch directories, whole-file reads
// and writes, and forked children for what must not touch the test process.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tolvo::test {

// A fresh directory under /tmp, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);
// The permission bits of a file, or -1 when it cannot be examined.
int mode_of(const std::string& path);

struct ChildResult {
  std::string skipped;  // why the child could not set itself up; empty when it ran
  std::string value;    // what `body` returned
};

// Runs `body` in a forked child and hands back what it returned. With
// `private_mounts` the child first moves into a mount namespace of its own, so
// that what it mounts vanishes with it.
ChildResult run_in_child(bool private_mounts, const std::function<std::string()>& body);

}  // namespace tolvo::test
