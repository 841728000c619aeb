/*
 * Checks TestDir and the file helpers together, in an inner scope so that the directory's removal
 * can be seen after it.
 */
#include "tests/harness/files.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::test {
namespace {

TEST(HarnessTestDir, IsFreshAndRemovedAfterAPassingTest) {
  std::string path;
  {
    TestDir dir;
    path = dir.path();
    EXPECT_TRUE(std::filesystem::is_empty(path));
    // sub does not exist yet, so write_file has to create it.
    write_file(dir.file("sub/file"), "one\ntwo\n\nthree");
    EXPECT_EQ(read_file(dir.file("sub/file")), "one\ntwo\n\nthree");
    EXPECT_EQ(read_lines(dir.file("sub/file")),
              (std::vector<std::string>{"one", "two", "", "three"}));
    EXPECT_EQ(read_file(dir.file("missing")), "");
    // Written out of order, since the listing must come back sorted.
    write_file(dir.file("b"), "");
    write_file(dir.file("a"), "");
    EXPECT_EQ(list_dir(path), (std::vector<std::string>{"a", "b", "sub"}));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tolvo::test
