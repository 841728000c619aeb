#include "shared/paths.h"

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

// Where the links at a path lead, in both of follow_links' ways: the file to
// use (the end must be there) and the file to make (it may be missing, the
// messages name the path).
TEST(FollowLinks, LeadsWhereTheKernelWouldAndNamesWhatStopsIt) {
  TestDir dir;
  write_file(dir.file("file"), "x");
  ASSERT_EQ(symlink("file", dir.file("relative").c_str()), 0);
  ASSERT_EQ(symlink("relative", dir.file("chain").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("file").c_str(), dir.file("absolute").c_str()), 0);
  ASSERT_EQ(symlink("gone", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", dir.file("loop").c_str()), 0);
  const std::string no_entry = ": No such file or directory";
  const std::string too_many = ": Too many levels of symbolic links";
  struct Case {
    const char* name;
    std::string to_use;   // the target, or the error, for a file to use
    std::string to_make;  // the same for a file to make
  };
  const std::vector<Case> cases = {
      {"file", dir.file("file"), dir.file("file")},
      {"relative", dir.file("file"), dir.file("file")},
      {"chain", dir.file("file"), dir.file("file")},
      {"absolute", dir.file("file"), dir.file("file")},
      {"missing", "cannot follow the link" + no_entry, dir.file("missing")},
      {"dangling", "cannot follow the link" + no_entry, dir.file("gone")},
      {"loop", "cannot follow the link" + too_many,
       "cannot follow the link " + dir.file("loop") + too_many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    for (bool to_make : {false, true}) {
      const FollowedLinks followed =
          follow_links(path, {.end_may_be_missing = to_make, .named = to_make ? path : ""});
      const std::string& error = followed.error;
      const std::string& target = followed.target;
      EXPECT_EQ(error.empty() ? target : error, to_make ? c.to_make : c.to_use);
      if (error.empty()) {
        EXPECT_EQ(S_ISREG(followed.status.st_mode), target == dir.file("file"));
      }
    }
  }
}

// A link of /proc's to a pipe names nothing that a path leads to: it ends
// there, with the pipe's status, and is never taken for a file to create.
TEST(FollowLinks, AProcLinkToAPipeEndsAtThePipe) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const std::string path = "/proc/self/fd/" + std::to_string(pipe_fds[1]);
  const FollowedLinks followed = follow_links(path);
  EXPECT_EQ(followed.error, "");
  EXPECT_TRUE(S_ISFIFO(followed.status.st_mode));
  EXPECT_TRUE(followed.target.starts_with("/proc/self/fd/pipe:[")) << followed.target;
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// In a sticky world-writable directory only a link of this user's, or of the
// directory owner's, is followed; elsewhere anyone's is.
TEST(FollowLinks, TheKernelsRuleForStickyDirectories) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give links to other users";
  TestDir dir;
  write_file(dir.file("file"), "x");
  struct Case {
    const char* name;
    mode_t directory_mode;
    uid_t directory_owner;
    uid_t link_owner;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"another user's in a sticky world-writable directory", 01777, 0, 65534, false},
      {"the directory owner's", 01777, 65534, 65534, true},
      {"this user's", 01777, 65534, 0, true},
      {"another user's in a sticky directory others cannot write", 01775, 0, 65534, true},
      {"another user's in a world-writable directory", 0777, 0, 65534, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = dir.file(std::string("d").append(std::to_string(index++)));
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const std::string link = directory + "/link";
    ASSERT_EQ(symlink(dir.file("file").c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(chown(directory.c_str(), c.directory_owner, c.directory_owner), 0);
    ASSERT_EQ(chmod(directory.c_str(), c.directory_mode), 0);
    for (bool to_make : {false, true}) {
      const FollowedLinks followed =
          follow_links(link, {.end_may_be_missing = to_make, .named = to_make ? link : ""});
      const std::string& error = followed.error;
      const std::string& target = followed.target;
      const std::string refused = std::string("cannot follow the link") +
                                  (to_make ? " " + link : "") +
                                  ": it belongs to another user in a sticky directory";
      EXPECT_EQ(error.empty() ? target : error, c.followed ? dir.file("file") : refused);
    }
  }
}

TEST(DirectoryOf, BareNamesAndTheRoot) {
  EXPECT_EQ(directory_of("settings.conf"), ".");
  EXPECT_EQ(directory_of("/settings.conf"), "/");
  EXPECT_EQ(directory_of("/etc/tolvo/settings.conf"), "/etc/tolvo");
  EXPECT_EQ(directory_of("etc/settings.conf"), "etc");
}

}  // namespace
}  // namespace tolvo
