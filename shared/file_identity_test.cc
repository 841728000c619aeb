#include "shared/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/harness/files.h"

namespace tolvo {
namespace {

using test::TestDir;
using test::write_file;

// Two looks find the same file when the bytes agree, whatever else changed;
// what could not be read matches nothing, not even itself.
TEST(SameFile, TheBytesDecide) {
  TestDir dir;
  const std::string path = dir.file("settings.conf");
  const FileIdentity missing = identify_file(path);
  EXPECT_EQ(missing.state, FileIdentity::State::missing);
  write_file(path, "one\n");
  const FileIdentity one = identify_file(path);
  ASSERT_EQ(one.state, FileIdentity::State::present);
  EXPECT_EQ(one.content, "one\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const FileIdentity one_private = identify_file(path);
  EXPECT_EQ(one_private.mode, 0600u);
  write_file(path, "two\n");
  const FileIdentity two = identify_file(path);
  const FileIdentity too_big = identify_file(path, 3);
  EXPECT_EQ(too_big.state, FileIdentity::State::unknown);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const FileIdentity not_regular = identify_file(fifo);
  EXPECT_EQ(not_regular.state, FileIdentity::State::unknown);

  struct Case {
    const char* name;
    const FileIdentity& a;
    const FileIdentity& b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"both missing", missing, missing, true},
      {"the same bytes, another mode", one, one_private, true},
      {"other bytes", one, two, false},
      {"created", missing, one, false},
      {"removed", one, missing, false},
      {"too big to tell", too_big, too_big, false},
      {"not a regular file", not_regular, not_regular, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_file(c.a, c.b), c.same);
  }
}

}  // namespace
}  // namespace tolvo
