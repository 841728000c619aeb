/*
 * Gives a test its own directory and helpers to read, write and inspect files. Reading goes in
 * layers: read_lines splits what read_file returns, and split_lines takes captured output
 * directly. Failures differ: a missing file reads as empty, while a failed write throws.
 */
#include "tests/harness/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tolvo::test {

TestDir::TestDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string pattern = base + "/tolvo-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the created path.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
}

TestDir::~TestDir() {
  if (::testing::Test::HasFailure()) {
    std::cerr << "kept test directory " << path_ << "\n";
    return;
  }
  // A failed removal must not throw: an exception leaving a destructor ends the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushed here because the stream's destructor would hide a write error.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> read_lines(const std::string& path) {
  return split_lines(read_file(path));
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The count includes the descriptor that the listing itself opens, so compare two counts.
size_t open_descriptors() { return list_dir("/proc/self/fd").size(); }

int mode_of(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return -1;
  // Drops the file type bits: 0100644 becomes 0644.
  return static_cast<int>(status.st_mode & 07777);
}

}  // namespace tolvo::test
