/*
 * Takes the replacement of a file to each of its endings: given up, committed, and refused by the
 * rename. After each it compares the directory's names and the count of open descriptors with what
 * they should be, so that a leftover file or a leaked descriptor shows as well as wrong content.
 */
#include "shared/temporary_file.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "shared/full_write.h"
#include "tests/harness/files.h"

namespace tolvo {
namespace {

using test::list_dir;
using test::mode_of;
using test::open_descriptors;
using test::read_file;
using test::TestDir;
using test::write_file;
using Names = std::vector<std::string>;

// A file written in pieces appears whole at its path when committed; one that
// is given up leaves nothing, and the old file stays.
TEST(TemporaryFile, CommittedWholeOrDiscarded) {
  TestDir dir;
  std::string path = dir.file("recording");
  write_file(path, "old");
  // Counted while no TemporaryFile exists; create opens the directory as well as the file, and
  // both must be closed again.
  const size_t descriptors = open_descriptors();
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "discarded");
    TemporaryFile file;
    ASSERT_EQ(file.create(path, {.infix = ".partial-"}), "");
    // The infix is 9 characters long, so the comparison stops just before the six that make the
    // name unique.
    EXPECT_EQ(file.name().substr(0, path.size() + 9), path + ".partial-");
    EXPECT_EQ(write_all(file.fd(), "one "), "");
    EXPECT_EQ(write_all(file.fd(), "two"), "");
    EXPECT_EQ(read_file(path), "old");
    // The old file and the temporary one beside it.
    EXPECT_EQ(list_dir(dir.path()).size(), 2u);
    if (commit) {
      const Replaced committed = file.commit();
      EXPECT_EQ(committed.message, "");
      EXPECT_EQ(committed.status, ReplaceStatus::replaced);
    } else {
      file.discard();
    }
    EXPECT_EQ(read_file(path), commit ? "one two" : "old");
    EXPECT_EQ(list_dir(dir.path()), Names{"recording"});
    EXPECT_EQ(open_descriptors(), descriptors);
  }

  // One that cannot be renamed into place is removed.
  ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0755), 0);
  {
    TemporaryFile file;
    // Works although a directory has this name: create needs the parent directory, and the
    // conflict first shows at the rename.
    ASSERT_EQ(file.create(dir.file("taken"), {.infix = ".partial-"}), "");
    const Replaced committed = file.commit();
    EXPECT_EQ(committed.message, "cannot replace the file: Is a directory");
    EXPECT_EQ(committed.status, ReplaceStatus::not_replaced);
  }
  EXPECT_EQ(list_dir(dir.path()), (Names{"recording", "taken"}));
  EXPECT_EQ(open_descriptors(), descriptors);
}

}  // namespace
}  // namespace tolvo
