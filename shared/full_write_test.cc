#include "shared/full_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>

#include "tests/harness/files.h"

namespace tolvo {
namespace {

using test::read_file;
using test::TestDir;

// write_at puts its bytes where it is told and leaves the file's offset,
// where write_all goes on; a write that fails says so.
TEST(FullWrite, AtAnOffsetAndAtTheFilesOwn) {
  TestDir dir;
  const std::string path = dir.file("file");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_all(fd, "0123456789"), "");
  EXPECT_EQ(write_at(fd, "ab", 2), "");
  EXPECT_EQ(write_at(fd, "XY", 12), "");
  EXPECT_EQ(write_all(fd, "!"), "");
  EXPECT_EQ(read_file(path), std::string("01ab456789!\0XY", 14));
  close(fd);
  EXPECT_EQ(write_all(fd, "x"), "cannot write: Bad file descriptor");
  EXPECT_EQ(write_at(fd, "x", 0), "cannot write: Bad file descriptor");
  EXPECT_EQ(write_at(fd, "", 0), "");
}

}  // namespace
}  // namespace tolvo
