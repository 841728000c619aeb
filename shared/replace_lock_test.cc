#include "shared/replace_lock.h"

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
#include <optional>
#include <sstream>
#include <vector>

#include "shared/atomic_file.h"
#include "tests/harness/files.h"

namespace tolvo {
namespace {

using test::list_dir;
using test::mode_of;
using test::read_file;
using test::TestDir;
using test::write_file;
using Names = std::vector<std::string>;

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

// Whether someone holds a flock on the file at `path`: another open of it
// cannot take one.
bool locked_by_someone(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return locked;
}

// The lock file as a held lock leaves it: a new regular file of this user's,
// mode 0600, one name, locked.
void expect_private_and_held(const std::string& lock_path) {
  struct stat status {};
  ASSERT_EQ(lstat(lock_path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, geteuid());
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_TRUE(locked_by_someone(lock_path));
}

ino_t inode_of(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Only a regular file of the lock's own user, mode 0600, with one name, is a
// lock file: any other could be open, and so be held, by someone else. Such
// a file is replaced by a new one, never changed in place: what it was, or
// linked to, stays as it was. The new one is in the usual temporary file's
// place until it is renamed, so nothing else is left beside.
TEST(ReplaceLock, ReplacesALockFileThatOthersCouldHold) {
  TestDir dir;
  const std::string path = dir.file("settings.conf");
  const std::string lock_path = path + ".lock";
  const std::string other = dir.file("other");
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string taken;
    std::string other_after = {};  // what the other file holds afterwards, and its mode
  };
  const Case cases[] = {
      {"a link to a file of the user's",
       [&] {
         write_file(other, "other\n");
         ASSERT_EQ(chmod(other.c_str(), 0600), 0);
         ASSERT_EQ(symlink(other.c_str(), lock_path.c_str()), 0);
       },
       "held", "other\n 600"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock_path.c_str(), 0600), 0); }, "held"},
      {"another user's file",
       [&] {
         write_file(lock_path, "");
         ASSERT_EQ(chmod(lock_path.c_str(), 0600), 0);
         ASSERT_EQ(chown(lock_path.c_str(), geteuid() + 1, getegid()), 0);
       },
       "held"},
      {"a file that everyone may read",
       [&] {
         write_file(lock_path, "");
         ASSERT_EQ(chmod(lock_path.c_str(), 0644), 0);
       },
       "held"},
      {"a hard link to another file",
       [&] {
         write_file(other, "other\n");
         ASSERT_EQ(chmod(other.c_str(), 0640), 0);
         ASSERT_EQ(link(other.c_str(), lock_path.c_str()), 0);
       },
       "held", "other\n 640"},
      {"a directory", [&] { ASSERT_EQ(mkdir(lock_path.c_str(), 0700), 0); },
       "unusable: cannot use the lock file " + lock_path + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(lock_path);
    std::filesystem::remove(other);
    c.make();
    const ino_t before = inode_of(lock_path);
    ReplaceLock lock;
    EXPECT_EQ(take(lock, path), c.taken);
    if (c.taken == "held") {
      expect_private_and_held(lock_path);
      EXPECT_NE(inode_of(lock_path), before);
    }
    if (!c.other_after.empty()) {
      char mode[8];
      std::snprintf(mode, sizeof mode, " %o", mode_of(other));
      EXPECT_EQ(read_file(other) + mode, c.other_after);
      struct stat status {};
      ASSERT_EQ(stat(other.c_str(), &status), 0);
      EXPECT_EQ(status.st_nlink, 1u);
    }
    Names expected = {"settings.conf.lock"};
    if (!c.other_after.empty()) expected.insert(expected.begin(), "other");
    EXPECT_EQ(list_dir(dir.path()), expected);
  }
}

// A child that opens the lock file and keeps a flock on it, as `user` when
// root; reports once it holds it.
pid_t hold_in_child(const std::string& file, uid_t user) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
      _exit(1);
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &held, 1);
    pause();  // until killed
    _exit(0);
  }
  close(ready[1]);
  char held = 0;
  if (read(ready[0], &held, 1) != 1 || held != 'y') {
    if (child > 0) kill(child, SIGKILL);
    child = -1;
  }
  close(ready[0]);
  return child;
}

void end_child(pid_t child) {
  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
}

// Whoever opened the lock file while it was wider than 0600 may hold it for
// ever, also once its mode is narrowed by hand: the lock goes to a new file,
// and the holder keeps a lock on a file that is no longer there.
TEST(ReplaceLock, AHolderThatOpenedItWhileItWasWideKeepsNoOneOut) {
  const bool root = geteuid() == 0;
  TestDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.file("settings.conf");
  const std::string lock_path = path + ".lock";
  for (bool narrowed : {false, true}) {
    SCOPED_TRACE(narrowed ? "narrowed by hand afterwards" : "still wide");
    if (narrowed && !root) GTEST_SKIP() << "needs root, to hold the lock as nobody";
    std::filesystem::remove(lock_path);
    write_file(lock_path, "");
    ASSERT_EQ(chmod(lock_path.c_str(), 0644), 0);
    const ino_t wide = inode_of(lock_path);
    const pid_t holder = hold_in_child(lock_path, 65534);
    ASSERT_GT(holder, 0);
    if (narrowed) {
      ASSERT_EQ(chmod(lock_path.c_str(), 0600), 0);
    }

    ReplaceLock lock;
    EXPECT_EQ(take(lock, path), "held");
    expect_private_and_held(lock_path);
    EXPECT_NE(inode_of(lock_path), wide);
    EXPECT_EQ(list_dir(dir.path()), Names{"settings.conf.lock"});
    end_child(holder);
  }
}

// A lock file of another user's who shares the directory, held by a run of
// theirs, is in use: replacing it would let two runs go on at once. Once
// that run is gone the file is replaced as any other user's.
TEST(ReplaceLock, AnotherUsersRunKeepsItsLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to hold the lock as nobody";
  TestDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.file("settings.conf");
  const std::string lock_path = path + ".lock";
  write_file(lock_path, "");
  ASSERT_EQ(chmod(lock_path.c_str(), 0600), 0);
  ASSERT_EQ(chown(lock_path.c_str(), 65534, 65534), 0);
  const ino_t theirs = inode_of(lock_path);
  const pid_t holder = hold_in_child(lock_path, 65534);
  ASSERT_GT(holder, 0);

  ReplaceLock lock;
  EXPECT_EQ(take(lock, path), "in use: in use by process " + std::to_string(holder));
  EXPECT_EQ(inode_of(lock_path), theirs);
  end_child(holder);
  EXPECT_EQ(take(lock, path), "held");
  expect_private_and_held(lock_path);
}

// Runs that start together on a lock file that must be replaced each replace
// it, yet only one of them ends up holding a lock: the others see whose new
// file won and are refused.
TEST(ReplaceLock, RunsThatReplaceItTogetherLeaveOneHolder) {
  TestDir dir;
  const std::string path = dir.file("settings.conf");
  const std::string lock_path = path + ".lock";
  constexpr int kRuns = 6;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove(lock_path);
    write_file(lock_path, "");
    ASSERT_EQ(chmod(lock_path.c_str(), 0644), 0);
    int go[2], report[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(done), 0);
    std::vector<pid_t> runs;
    for (int run = 0; run < kRuns; ++run) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(go[1]);
        close(report[0]);
        close(done[1]);
        char byte;
        (void)!read(go[0], &byte, 1);  // all start when the pipe closes
        ReplaceLock lock;
        const std::string taken = take(lock, path);
        char outcome = taken == "held" ? 'h' : taken.starts_with("in use") ? 'u' : 'x';
        (void)!write(report[1], &outcome, 1);
        (void)!read(done[0], &byte, 1);  // holds the lock until the round ends
        _exit(0);
      }
      runs.push_back(child);
    }
    close(go[0]);
    close(report[1]);
    close(done[0]);
    close(go[1]);
    std::string outcomes;
    char buffer[kRuns];
    ssize_t length;
    while (outcomes.size() < kRuns && (length = read(report[0], buffer, sizeof buffer)) > 0)
      outcomes.append(buffer, static_cast<size_t>(length));
    close(report[0]);
    close(done[1]);
    for (pid_t child : runs) ASSERT_EQ(waitpid(child, nullptr, 0), child);
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, "h" + std::string(kRuns - 1, 'u'));
  }
}

// Test hook state: where the hook puts a fresh lock file, once.
std::string hook_fresh_file;
int hook_calls = 0;

void replace_lock_file_once(const std::string& lock_path) {
  if (hook_calls++ == 0) {
    ASSERT_EQ(rename(hook_fresh_file.c_str(), lock_path.c_str()), 0);
  }
}

// A lock file replaced between its open and its lock is let go once locked:
// the lock taken is always that of the file at the path, free or held.
TEST(ReplaceLock, AFileReplacedBetweenTheOpenAndTheLockIsNotTrusted) {
  TestDir dir;
  const std::string path = dir.file("settings.conf");
  const std::string lock_path = path + ".lock";
  hook_fresh_file = dir.file("fresh");
  for (bool held_by_another : {false, true}) {
    SCOPED_TRACE(held_by_another ? "the new file held by another run" : "the new file free");
    {
      ReplaceLock earlier;  // a private lock file, as a run leaves it
      ASSERT_EQ(take(earlier, path), "held");
    }
    write_file(hook_fresh_file, "");
    ASSERT_EQ(chmod(hook_fresh_file.c_str(), 0600), 0);
    const ino_t fresh = inode_of(hook_fresh_file);
    pid_t holder = held_by_another ? hold_in_child(hook_fresh_file, geteuid()) : 0;
    ASSERT_GE(holder, 0);
    hook_calls = 0;

    ReplaceLock lock;
    lock.set_between_open_and_lock(replace_lock_file_once);
    if (held_by_another) {
      EXPECT_EQ(take(lock, path), "in use: in use by process " + std::to_string(holder));
      end_child(holder);
    } else {
      EXPECT_EQ(take(lock, path), "held");
      expect_private_and_held(lock_path);
    }
    EXPECT_EQ(hook_calls, 2);
    EXPECT_EQ(inode_of(lock_path), fresh);
    EXPECT_EQ(list_dir(dir.path()), Names{"settings.conf.lock"});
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

// The holder is the pid of the one line that shows an exclusive flock on the
// file: never a waiter's, another kind of lock's, another file's, or a pid
// of 0 (a holder outside this pid namespace).
TEST(FlockHolderIn, TakesOnlyTheHoldersLine) {
  const std::string file = "fe:01:5678";
  struct Case {
    const char* table;
    std::optional<pid_t> holder;
  };
  const std::vector<Case> cases = {
      {"1: FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF\n", 1234},
      {"1: POSIX  ADVISORY  WRITE 99 fe:01:5678 0 EOF\n"
       "2: FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF\n",
       1234},
      {"1: FLOCK  ADVISORY  WRITE 1234 fe:01:56789 0 EOF\n", std::nullopt},
      {"1: FLOCK  ADVISORY  WRITE 1234 fe:01:567 0 EOF\n", std::nullopt},
      {"1: FLOCK  ADVISORY  READ  1234 fe:01:5678 0 EOF\n", std::nullopt},
      {"1: POSIX  ADVISORY  WRITE 1234 fe:01:5678 0 EOF\n", std::nullopt},
      {"1: -> FLOCK  ADVISORY  WRITE 4321 fe:01:5678 0 EOF\n", std::nullopt},
      {"1: FLOCK  ADVISORY  WRITE 0 fe:01:5678 0 EOF\n", std::nullopt},
      {"1: FLOCK  ADVISORY  WRITE -5 fe:01:5678 0 EOF\n", std::nullopt},
      {"1: FLOCK  ADVISORY  WRITE x fe:01:5678 0 EOF\n", std::nullopt},
      {"1: FLOCK\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    std::istringstream table(c.table);
    EXPECT_EQ(flock_holder_in(table, file), c.holder);
  }
}

}  // namespace
}  // namespace tolvo
