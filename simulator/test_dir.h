// Helpers of the simulator's unit tests.
#pragma once

#include <string>
#include <vector>

namespace tolvo::sim {

// A fresh temporary directory per test, removed with its content afterwards.
class TestDir {
 public:
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The file's lines without their newlines; none for a missing file.
std::vector<std::string> read_lines(const std::string& path);

}  // namespace tolvo::sim
