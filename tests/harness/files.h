// Files for tests: a fresh directory per test, whole-file reads and writes,
// lines and directory listings.
#pragma once

#include <string>
#include <vector>

namespace tolvo::test {

// A fresh directory for one test, removed afterwards unless the test failed.
class TestDir {
 public:
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that does not exist reads as empty (a trace not yet written).
std::string read_file(const std::string& path);
// Creates or replaces the file; parent directories are created as needed.
void write_file(const std::string& path, const std::string& content);
// The file's lines without their newlines.
std::vector<std::string> read_lines(const std::string& path);
// The lines of a captured output, without their newlines.
std::vector<std::string> split_lines(const std::string& text);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);
// The permission bits of a file, or -1 when it cannot be examined.
int mode_of(const std::string& path);
// How many descriptors this process has open: a failed step must close what
// it opened.
size_t open_descriptors();

}  // namespace tolvo::test
