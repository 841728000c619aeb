#include "shared/atomic_file.h"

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
#include <cstring>
#include <functional>

#include "tests/harness/test_util.h"

namespace tolvo {
namespace {

using test::list_dir;
using test::mode_of;
using test::read_file;
using test::TestDir;
using test::write_file;
using Names = std::vector<std::string>;

// How many descriptors the process has open: a failed step must close what it opened.
size_t open_descriptors() { return list_dir("/proc/self/fd").size(); }

TEST(ReplaceFile, ReplacesContentAndKeepsPermissions) {
  TestDir dir;
  std::string path = dir.file("settings.conf");
  write_file(path, "a much longer old content than the new one\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);

  const Replaced replaced = replace_file(path, "new\n");
  EXPECT_EQ(replaced.message, "");
  EXPECT_EQ(replaced.status, ReplaceStatus::replaced);
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_EQ(mode_of(path), 0640);
  EXPECT_EQ(list_dir(dir.path()), Names{"settings.conf"});
}

// The new file is made by whoever saves; the old one's owner and group stay,
// as they do when a file is written in place. Only root can give a file away.
TEST(ReplaceFile, KeepsTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  TestDir dir;
  std::string path = dir.file("settings.conf");
  write_file(path, "old\n");
  ASSERT_EQ(chown(path.c_str(), 65534, 65533), 0);

  EXPECT_EQ(replace_file(path, "new\n").message, "");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65533u);
}

// A save killed before its rename leaves its temporary file; the next save
// removes it, and only it. The temporary file of a save still at work carries
// that save's lock and stays.
TEST(ReplaceFile, RemovesTheLeftoverOfAKilledSave) {
  TestDir dir;
  std::string path = dir.file("settings.conf");
  write_file(path + ".tmp-Ab12Cd", "half a");
  for (const char* look_alike : {".tmp-Ab12C", ".tmp-Ab12Cde", ".backup", ".XyZ123"})
    write_file(path + look_alike, "kept");
  ASSERT_EQ(mkdir((path + ".tmp-dir123").c_str(), 0755), 0);
  write_file(path + ".tmp-Live01", "being written");
  int live = open((path + ".tmp-Live01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(flock(live, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(replace_file(path, "new\n").message, "");
  close(live);
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_EQ(read_file(path + ".tmp-Live01"), "being written");
  EXPECT_EQ(list_dir(dir.path()),
            (Names{"settings.conf", "settings.conf.XyZ123", "settings.conf.backup",
                   "settings.conf.tmp-Ab12C", "settings.conf.tmp-Ab12Cde",
                   "settings.conf.tmp-Live01", "settings.conf.tmp-dir123"}));
}

// An administrator may keep the settings elsewhere and link them into place:
// the save goes to the file the link names, as writing through the path
// would, and the link stays. A dangling link gets its file created.
TEST(ReplaceFile, WritesThroughASymbolicLink) {
  TestDir dir;
  write_file(dir.file("real/settings.conf"), "old\n");
  ASSERT_EQ(chmod(dir.file("real/settings.conf").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("etc").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../real/settings.conf", dir.file("etc/relative.conf").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("etc/relative.conf").c_str(), dir.file("etc/chain.conf").c_str()), 0);
  ASSERT_EQ(symlink("../new/settings.conf", dir.file("etc/dangling.conf").c_str()), 0);

  EXPECT_EQ(replace_file(dir.file("etc/chain.conf"), "new\n").message, "");
  EXPECT_EQ(read_file(dir.file("real/settings.conf")), "new\n");
  EXPECT_EQ(mode_of(dir.file("real/settings.conf")), 0600);
  EXPECT_EQ(list_dir(dir.file("real")), Names{"settings.conf"});
  EXPECT_EQ(replace_file(dir.file("etc/dangling.conf"), "created\n").message, "");
  EXPECT_EQ(read_file(dir.file("new/settings.conf")), "created\n");
  EXPECT_EQ(list_dir(dir.file("etc")), (Names{"chain.conf", "dangling.conf", "relative.conf"}));
  for (const char* link : {"etc/relative.conf", "etc/chain.conf", "etc/dangling.conf"}) {
    struct stat status {};
    ASSERT_EQ(lstat(dir.file(link).c_str(), &status), 0) << link;
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << link;
  }

  ASSERT_EQ(symlink("loop.conf", dir.file("etc/loop.conf").c_str()), 0);
  EXPECT_EQ(replace_file(dir.file("etc/loop.conf"), "x").message,
            "cannot follow the link " + dir.file("etc/loop.conf") +
                ": Too many levels of symbolic links");
}

TEST(ReplaceFile, NewFileGets0644AndMissingDirectoriesAre0755) {
  TestDir dir;
  mode_t old_mask = umask(077);  // the modes are given exactly, whatever the umask
  std::string error = replace_file(dir.file("a/b/settings.conf"), "x").message;
  umask(old_mask);

  EXPECT_EQ(error, "");
  EXPECT_EQ(read_file(dir.file("a/b/settings.conf")), "x");
  EXPECT_EQ(mode_of(dir.file("a/b/settings.conf")), 0644);
  EXPECT_EQ(mode_of(dir.file("a")), 0755);
  EXPECT_EQ(mode_of(dir.file("a/b")), 0755);
}

TEST(ReplaceFile, BareNameIsInTheWorkingDirectory) {
  TestDir dir;
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string error = replace_file("settings.conf", "x").message;
  ASSERT_EQ(chdir(old_cwd), 0);

  EXPECT_EQ(error, "");
  EXPECT_EQ(read_file(dir.file("settings.conf")), "x");
}

TEST(ReplaceFile, FailuresLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    std::string path;  // relative to the scratch directory
    std::string error;
  };
  TestDir dir;
  write_file(dir.file("plain"), "old");
  ASSERT_EQ(mkdir((dir.file("settings.conf")).c_str(), 0755), 0);
  const Case cases[] = {
      {"a directory in place of the file", "settings.conf",
       "cannot replace the file: Is a directory"},
      {"a file in place of the directory", "plain/settings.conf",
       "cannot stat " + (dir.file("plain/settings.conf")) + ": Not a directory"},
      {"a file in place of a missing directory's parent", "plain/sub/settings.conf",
       "cannot stat " + (dir.file("plain/sub/settings.conf")) + ": Not a directory"},
      {"a name longer than the file system takes", std::string(300, 'n'),
       "cannot stat " + dir.file(std::string(300, 'n')) + ": File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t descriptors = open_descriptors();
    const Replaced replaced = replace_file(dir.file(c.path), "new");
    EXPECT_EQ(replaced.message, c.error);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(replaced.status, ReplaceStatus::not_replaced);
    EXPECT_EQ(list_dir(dir.path()), (Names{"plain", "settings.conf"}));
    EXPECT_EQ(read_file(dir.file("plain")), "old");
    EXPECT_TRUE(list_dir(dir.file("settings.conf")).empty());
  }
}

// A full disk, for real: a tiny tmpfs in a mount namespace of a child's own.
TEST(ReplaceFile, FullDiskKeepsTheOldFile) {
  TestDir dir;
  test::ChildResult result = test::run_in_child(true, [&] {
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16k") != 0) {
      return std::string("mount failed: ") + std::strerror(errno);
    }
    std::string path = dir.file("settings.conf");
    write_file(path, "old settings\n");
    size_t descriptors = open_descriptors();
    std::string error = replace_file(path, std::string(64 * 1024, 'x')).message;
    return error + "|" + read_file(path) + "|" + std::to_string(list_dir(dir.path()).size()) + "|" +
           std::to_string(open_descriptors() - descriptors);
  });
  if (!result.skipped.empty()) GTEST_SKIP() << "no private mount namespace: " << result.skipped;
  EXPECT_EQ(result.value, "cannot write: No space left on device|old settings\n|1|0");
}

// Root ignores mode bits, so the directory is made read-only by a bind mount.
TEST(ReplaceFile, ReadOnlyDirectory) {
  TestDir dir;
  std::string path = dir.file("settings.conf");
  write_file(path, "old settings\n");
  test::ChildResult result = test::run_in_child(true, [&] {
    if (mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, dir.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
            0) {
      return std::string("mount failed: ") + std::strerror(errno);
    }
    return replace_file(path, "new").message + "|" +
           replace_file(dir.file("sub/settings.conf"), "new").message;
  });
  if (!result.skipped.empty()) GTEST_SKIP() << "no private mount namespace: " << result.skipped;
  EXPECT_EQ(result.value, "cannot create a temporary file in " + dir.path() +
                              ": Read-only file system|cannot create directory " +
                              (dir.file("sub")) + ": Read-only file system");
  EXPECT_EQ(read_file(path), "old settings\n");
  EXPECT_EQ(list_dir(dir.path()), Names{"settings.conf"});
}

// Replaces the file at `path` with `content` unless it is no longer the one
// that `loaded` describes; returns the status and, when kept, what is beside.
std::string replace_unless_changed(const std::string& path, const FileIdentity& loaded,
                                   std::string_view content) {
  TemporaryFile file;
  std::string error = begin_replacement(path, &file);
  if (!error.empty()) return "not begun: " + error;
  error = write_all(file.fd(), content);
  if (!error.empty()) return "not written: " + error;
  const Replaced replaced = finish_replacement(file, &loaded);
  const std::string& message = replaced.message;
  switch (replaced.status) {
    case ReplaceStatus::replaced:
      return "replaced" + message;
    case ReplaceStatus::kept_changed:
      return "kept, beside: " + read_file(message);
    case ReplaceStatus::not_replaced:
      return "not replaced: " + message;
    case ReplaceStatus::replaced_not_durable:
      return "not durable: " + message;
  }
  return "?";
}

// A file replaced, rewritten, created or removed since it was read is kept as
// it is, and the new content goes beside it under a fresh name.
TEST(ReplaceFile, KeepsAFileChangedSinceItWasRead) {
  struct Case {
    const char* what;
    bool exists_at_read;
    std::function<void(const std::string&)> change;
    const char* after;  // what the file holds afterwards; nullptr: no file
    const char* result;
  };
  const Case cases[] = {
      {"unchanged", true, [](const std::string&) {}, "new\n", "replaced"},
      {"still missing", false, [](const std::string&) {}, "new\n", "replaced"},
      {"replaced by a rename, as an editor saves", true,
       [](const std::string& path) {
         write_file(path + ".edit", "edit\n");
         ASSERT_EQ(rename((path + ".edit").c_str(), path.c_str()), 0);
       },
       "edit\n", "kept, beside: new\n"},
      {"rewritten in place with as many bytes", true,
       [](const std::string& path) {
         int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(pwrite(fd, "O", 1, 0), 1);
         close(fd);
       },
       "Old\n", "kept, beside: new\n"},
      {"only its mode changed", true,
       [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0644), 0); }, "old\n",
       "kept, beside: new\n"},
      {"created", false, [](const std::string& path) { write_file(path, "made\n"); }, "made\n",
       "kept, beside: new\n"},
      {"removed", true, [](const std::string& path) { unlink(path.c_str()); }, nullptr,
       "kept, beside: new\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir;
    const std::string path = dir.file("settings.conf");
    // Readable by its owner alone, and as root someone else's: what goes
    // beside holds what was read, and no one else may read it either.
    const uid_t reader = geteuid() == 0 ? 65534 : geteuid();
    const gid_t group = geteuid() == 0 ? 65534 : getegid();
    if (c.exists_at_read) {
      write_file(path, "old\n");
      ASSERT_EQ(chmod(path.c_str(), 0600), 0);
      ASSERT_EQ(chown(path.c_str(), reader, group), 0);
    }
    const FileIdentity loaded = identify_file(path);
    c.change(path);
    size_t descriptors = open_descriptors();
    EXPECT_EQ(replace_unless_changed(path, loaded, "new\n"), c.result);
    EXPECT_EQ(open_descriptors(), descriptors);
    Names entries = list_dir(dir.path());
    if (c.after != nullptr) {
      EXPECT_EQ(read_file(path), c.after);
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.front(), "settings.conf");
      entries.erase(entries.begin());
    }
    if (std::string(c.result) == "replaced") {
      EXPECT_EQ(entries, Names{});
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].substr(0, 18), "settings.conf.new-") << entries[0];
      if (c.exists_at_read) {
        struct stat beside {};
        ASSERT_EQ(stat(dir.file(entries[0]).c_str(), &beside), 0);
        EXPECT_EQ(beside.st_mode & 07777, 0600u);
        EXPECT_EQ(beside.st_uid, reader);
        EXPECT_EQ(beside.st_gid, group);
      }
    }
  }
}

// The name beside is never one that exists: each save gets its own.
TEST(ReplaceFile, EachSaveBesideGetsAFreshName) {
  TestDir dir;
  const std::string path = dir.file("settings.conf");
  const FileIdentity loaded = identify_file(path);
  write_file(path, "made\n");
  for (const char* content : {"one\n", "two\n", "three\n"}) {
    EXPECT_EQ(replace_unless_changed(path, loaded, content),
              std::string("kept, beside: ") + content);
  }
  Names entries = list_dir(dir.path());
  ASSERT_EQ(entries.size(), 4u);
  std::vector<std::string> contents;
  for (const std::string& name : entries) contents.push_back(read_file(dir.file(name)));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (Names{"made\n", "one\n", "three\n", "two\n"}));
}

// What taking the lock came to, as one text: "held", or the status and why.
std::string take(ReplaceLock& lock, const std::string& path) {
  const Locked locked = lock.take(path);
  const std::string& error = locked.message;
  switch (locked.status) {
    case LockStatus::held:
      return error.empty() ? "held" : "held with " + error;
    case LockStatus::in_use:
      return "in use: " + error;
    case LockStatus::unusable:
      return "unusable: " + error;
  }
  return "?";
}

// One process at a time may replace a file: the lock is on a file beside the
// path, so every spelling of the path shares it; a link to the file is a path
// of its own, with its lock beside it.
TEST(ReplaceLock, OneHolderPerFile) {
  TestDir dir;
  write_file(dir.file("real/settings.conf"), "old\n");
  ASSERT_EQ(mkdir(dir.file("etc").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../real/settings.conf", dir.file("etc/link.conf").c_str()), 0);
  const std::string in_use = "in use: in use by process " + std::to_string(getpid());

  ReplaceLock first;
  ASSERT_EQ(take(first, dir.file("real/settings.conf")), "held");
  EXPECT_EQ(mode_of(dir.file("real/settings.conf.lock")), 0600);
  ASSERT_EQ(symlink("real", dir.file("linked").c_str()), 0);
  for (const char* other : {"real/settings.conf", "real/./settings.conf", "linked/settings.conf"}) {
    ReplaceLock second;
    EXPECT_EQ(take(second, dir.file(other)), in_use) << other;
  }
  ReplaceLock elsewhere;
  EXPECT_EQ(take(elsewhere, dir.file("etc/settings.conf")), "held");
  ReplaceLock beside;
  EXPECT_EQ(take(beside, dir.file("real/other.conf")), "held");
  // The holder itself may save; the lock keeps only other runs away.
  EXPECT_EQ(replace_file(dir.file("etc/link.conf"), "new\n").message, "");
  EXPECT_EQ(read_file(dir.file("real/settings.conf")), "new\n");

  first.release();
  ReplaceLock next;
  EXPECT_EQ(take(next, dir.file("linked/settings.conf")), "held");
  ReplaceLock by_link;
  EXPECT_EQ(take(by_link, dir.file("etc/link.conf")), "held");
  EXPECT_EQ(list_dir(dir.file("real")),
            (Names{"other.conf.lock", "settings.conf", "settings.conf.lock"}));
  EXPECT_EQ(list_dir(dir.file("etc")),
            (Names{"link.conf", "link.conf.lock", "settings.conf.lock"}));
}

// The kernel drops a lock with its process, however it ends, so a run that
// was killed never blocks the next one.
TEST(ReplaceLock, ADeadHolderNeverBlocks) {
  TestDir dir;
  std::string path = dir.file("settings.conf");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReplaceLock lock;
    char taken = take(lock, path) == "held" ? 'y' : 'n';
    (void)!write(ready[1], &taken, 1);
    pause();  // until killed
    _exit(0);
  }
  close(ready[1]);
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  close(ready[0]);
  ASSERT_EQ(taken, 'y');

  ReplaceLock lock;
  EXPECT_EQ(take(lock, path), "in use: in use by process " + std::to_string(child));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(take(lock, path), "held");
}

TEST(ReplaceLock, MakesAMissingDirectoryAndReportsAnUnusableOne) {
  TestDir dir;
  write_file(dir.file("plain"), "old");
  ReplaceLock lock;
  EXPECT_EQ(take(lock, dir.file("a/b/settings.conf")), "held");
  EXPECT_EQ(mode_of(dir.file("a/b")), 0755);
  EXPECT_EQ(list_dir(dir.file("a/b")), Names{"settings.conf.lock"});
  EXPECT_EQ(take(lock, dir.file("plain/settings.conf")), "unusable: cannot open the lock file " +
                                                             dir.file("plain/settings.conf.lock") +
                                                             ": Not a directory");
  // A dangling link exists for mkdir, yet nothing can be made in it.
  ASSERT_EQ(symlink("nowhere", dir.file("gone").c_str()), 0);
  const std::string in_gone =
      "cannot create directory " + dir.file("gone/sub") + ": No such file or directory";
  EXPECT_EQ(take(lock, dir.file("gone/sub/settings.conf")), "unusable: " + in_gone);
  EXPECT_EQ(replace_file(dir.file("gone/sub/settings.conf"), "x").message, in_gone);
  EXPECT_EQ(list_dir(dir.path()), (Names{"a", "gone", "plain"}));
}

// Only a regular file of the lock's own user, reached without a link, is a
// lock file: any other could be opened, and so held, by someone else.
TEST(ReplaceLock, RefusesALockFileThatOthersCouldHold) {
  TestDir dir;
  const std::string path = dir.file("settings.conf");
  const std::string lock_path = path + ".lock";
  const std::string lock_name = "the lock file " + lock_path;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string taken;
  };
  const Case cases[] = {
      {"a link to a file of the user's",
       [&] {
         write_file(dir.file("elsewhere"), "");
         ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), lock_path.c_str()), 0);
       },
       "unusable: cannot open " + lock_name + ": Too many levels of symbolic links"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock_path.c_str(), 0600), 0); },
       "unusable: " + lock_name + " is not a regular file of user " + std::to_string(geteuid())},
      {"another user's file",
       [&] {
         write_file(lock_path, "");
         ASSERT_EQ(chown(lock_path.c_str(), geteuid() + 1, getegid()), 0);
       },
       "unusable: " + lock_name + " is not a regular file of user " + std::to_string(geteuid())},
      {"a file that everyone may read",
       [&] {
         write_file(lock_path, "");
         ASSERT_EQ(chmod(lock_path.c_str(), 0644), 0);
       },
       "held"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(lock_path.c_str());
    c.make();
    ReplaceLock lock;
    EXPECT_EQ(take(lock, path), c.taken);
    if (c.taken == "held") {
      EXPECT_EQ(mode_of(lock_path), 0600);
    }
  }
}

// A user who may only read the settings directory takes every flock that it
// can (on the directory and on each file in it, the lock file included) and
// keeps them while the lock is taken: none of them stands in the way.
TEST(ReplaceLock, NoReaderOfTheDirectoryBlocksIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a child as nobody";
  TestDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.file("settings.conf");
  write_file(path, "old\n");
  {
    ReplaceLock earlier;  // leaves the lock file, as every run does
    ASSERT_EQ(take(earlier, path), "held");
  }
  write_file(dir.file("notes"), "");
  std::vector<std::string> targets = {dir.path()};
  for (const std::string& name : list_dir(dir.path())) targets.push_back(dir.file(name));

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    std::string held;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    for (const std::string& target : targets) {
      int fd = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      bool locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
      held += target.substr(target.find_last_of('/') + 1) + (locked ? " held\n" : " refused\n");
    }
    (void)!write(report[1], held.data(), held.size());
    close(report[1]);
    pause();  // keeps its locks until killed
    _exit(0);
  }
  close(report[1]);
  std::string held;
  char buffer[512];
  ssize_t length;
  while ((length = read(report[0], buffer, sizeof buffer)) > 0) held.append(buffer, length);
  close(report[0]);
  const std::string base = dir.path().substr(dir.path().find_last_of('/') + 1);
  EXPECT_EQ(held, base + " held\nnotes held\nsettings.conf held\nsettings.conf.lock refused\n");

  ReplaceLock lock;
  EXPECT_EQ(take(lock, path), "held");
  EXPECT_EQ(replace_file(path, "new\n").message, "");
  EXPECT_EQ(read_file(path), "new\n");
  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
}

// A file written in pieces appears whole at its path when committed; one that
// is given up leaves nothing, and the old file stays.
TEST(TemporaryFile, CommittedWholeOrDiscarded) {
  TestDir dir;
  std::string path = dir.file("recording");
  write_file(path, "old");
  const size_t descriptors = open_descriptors();
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "discarded");
    TemporaryFile file;
    ASSERT_EQ(file.create(path, {.infix = ".partial-"}), "");
    EXPECT_EQ(file.name().substr(0, path.size() + 9), path + ".partial-");
    EXPECT_EQ(write_all(file.fd(), "one "), "");
    EXPECT_EQ(write_all(file.fd(), "two"), "");
    EXPECT_EQ(read_file(path), "old");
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
