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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "tests/harness/files.h"
#include "tests/harness/process.h"

namespace tolvo {
namespace {

using test::list_dir;
using test::mode_of;
using test::open_descriptors;
using test::read_file;
using test::TestDir;
using test::write_file;
using Names = std::vector<std::string>;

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

// A link that another user planted in a sticky world-writable directory,
// such as /tmp, leads no save elsewhere, as the kernel's rule would have it:
// the save is refused and the file it names stays as it was.
TEST(ReplaceFile, AnotherUsersLinkInAStickyDirectoryIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
  TestDir dir;
  write_file(dir.file("real.conf"), "old\n");
  const std::string shared = dir.file("tmp");
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string link = shared + "/settings.conf";
  ASSERT_EQ(symlink(dir.file("real.conf").c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  const Replaced replaced = replace_file(link, "new\n");
  EXPECT_EQ(replaced.status, ReplaceStatus::not_replaced);
  EXPECT_EQ(replaced.message, "cannot follow the link " + link +
                                  ": it belongs to another user in a sticky directory");
  EXPECT_EQ(read_file(dir.file("real.conf")), "old\n");
  EXPECT_EQ(list_dir(shared), Names{"settings.conf"});
  EXPECT_EQ(list_dir(dir.path()), (Names{"real.conf", "tmp"}));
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
    std::string error = replace_file(path, std::string(size_t{64} * 1024, 'x')).message;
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

// Replaces the file at `path` with `content` unless it no longer holds what
// `loaded` describes; returns the status and, when kept, what is beside.
std::string replace_unless_changed(const std::string& path, const FileIdentity& loaded,
                                   std::string_view content, bool write_copy = true) {
  TemporaryFile file;
  std::string error = begin_replacement(path, &file);
  if (!error.empty()) return "not begun: " + error;
  error = write_all(file.fd(), content);
  if (!error.empty()) return "not written: " + error;
  const Replaced replaced = finish_replacement(file, &loaded, write_copy);
  const std::string& message = replaced.message;
  const std::string& kept = replaced.kept_path;
  switch (replaced.status) {
    case ReplaceStatus::replaced:
      return "replaced" + message + kept;
    case ReplaceStatus::kept_changed:
      return kept == beside_path(path) && message.empty()
                 ? "kept, beside: " + read_file(kept)
                 : "kept, elsewhere: " + kept + " with " + message;
    case ReplaceStatus::kept_changed_no_copy:
      return "kept, no copy" + message + kept;
    case ReplaceStatus::not_replaced:
      return "not replaced: " + message;
    case ReplaceStatus::replaced_not_durable:
      return "not durable: " + message;
  }
  return "?";
}

// Writes `content` over the file at `path` in place, in the same inode.
void rewrite_in_place(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

// Writes `content` beside the file at `path` and renames it over, as an editor saves.
void rewrite_by_rename(const std::string& path, const std::string& content) {
  write_file(path + ".edit", content);
  ASSERT_EQ(rename((path + ".edit").c_str(), path.c_str()), 0);
}

// What the file holds decides: a file whose bytes changed since it was read
// (replaced, rewritten, created, removed) is kept as it is, and the new
// content goes beside it; one whose metadata alone changed (touched, its mode
// or owner set, its bytes written again) is replaced, and a mode or owner that
// the administrator gave it meanwhile stays.
TEST(ReplaceFile, KeepsAFileWhoseBytesChangedSinceItWasRead) {
  const bool root = geteuid() == 0;
  // Readable by its owner alone, and as root someone else's: what goes
  // beside holds what was read, and no one else may read it either.
  const uid_t reader = root ? 65534 : geteuid();
  const gid_t group = root ? 65534 : getegid();
  // What the administrator's chown gives the file: as root, another owner;
  // otherwise only the same one, which still moves the change time.
  const uid_t new_owner = root ? 0 : geteuid();
  const gid_t new_group = root ? 0 : getegid();
  struct Case {
    const char* what;
    bool exists_at_read;
    std::function<void(const std::string&)> change;
    const char* after;  // what the file holds afterwards; nullptr: no file
    const char* result;
    int mode = 0600;  // of the file afterwards, when replaced
    bool chowned = false;
  };
  const Case cases[] = {
      {"unchanged", true, [](const std::string&) {}, "new\n", "replaced"},
      {"still missing", false, [](const std::string&) {}, "new\n", "replaced", 0644},
      {"touched", true,
       [](const std::string& path) {
         const timespec later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
       },
       "new\n", "replaced"},
      {"its mode set to the same", true,
       [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }, "new\n",
       "replaced"},
      {"given another mode", true,
       [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0640), 0); }, "new\n",
       "replaced", 0640},
      {"given another owner", true,
       [&](const std::string& path) { ASSERT_EQ(chown(path.c_str(), new_owner, new_group), 0); },
       "new\n", "replaced", 0600, true},
      {"written again in place with the same bytes", true,
       [](const std::string& path) { rewrite_in_place(path, "old\n"); }, "new\n", "replaced"},
      {"saved by an editor with the same bytes", true,
       [](const std::string& path) {
         rewrite_by_rename(path, "old\n");
         ASSERT_EQ(chmod(path.c_str(), 0600), 0);
       },
       "new\n", "replaced", 0600, true},
      {"replaced by a rename, as an editor saves", true,
       [](const std::string& path) { rewrite_by_rename(path, "edit\n"); }, "edit\n",
       "kept, beside: new\n"},
      {"rewritten in place with as many bytes", true,
       [](const std::string& path) { rewrite_in_place(path, "Old\n"); }, "Old\n",
       "kept, beside: new\n"},
      {"grown", true, [](const std::string& path) { rewrite_in_place(path, "old\nmore\n"); },
       "old\nmore\n", "kept, beside: new\n"},
      {"edited and given another owner", true,
       [&](const std::string& path) {
         rewrite_in_place(path, "Old\n");
         ASSERT_EQ(chown(path.c_str(), new_owner, new_group), 0);
         ASSERT_EQ(chmod(path.c_str(), 0644), 0);
       },
       "Old\n", "kept, beside: new\n"},
      {"created", false, [](const std::string& path) { write_file(path, "made\n"); }, "made\n",
       "kept, beside: new\n"},
      {"removed", true, [](const std::string& path) { unlink(path.c_str()); }, nullptr,
       "kept, beside: new\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir;
    const std::string path = dir.file("settings.conf");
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
    struct stat status {};
    if (std::string(c.result) == "replaced") {
      EXPECT_EQ(entries, Names{});
      ASSERT_EQ(stat(path.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, static_cast<mode_t>(c.mode));
      if (c.exists_at_read) {
        EXPECT_EQ(status.st_uid, c.chowned ? new_owner : reader);
        EXPECT_EQ(status.st_gid, c.chowned ? new_group : group);
      }
    } else {
      ASSERT_EQ(entries, Names{"settings.conf.new-run"});
      ASSERT_EQ(stat(dir.file(entries[0]).c_str(), &status), 0);
      // The copy holds what was read, with the owner and mode that the file
      // had then, whatever it has now; a file that was not there, as a new one.
      EXPECT_EQ(status.st_mode & 07777, c.exists_at_read ? 0600u : 0644u);
      EXPECT_EQ(status.st_uid, c.exists_at_read ? reader : geteuid());
      EXPECT_EQ(status.st_gid, c.exists_at_read ? group : getegid());
    }
  }
}

// On a file system that keeps whole seconds, a rewrite in place with as many
// bytes within the second of the read leaves the size and every time as they
// were: only the bytes tell. The test makes such a file system on a loop
// device, in a mount namespace of its own.
TEST(ReplaceFile, AnEditWithinOneTickOfACoarseClockIsSeen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a file system image";
  TestDir dir;
  const std::string image = dir.file("ext4.img");
  const std::string mounted = dir.file("mnt");
  ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
  // 128-byte inodes have no room for the nanoseconds.
  const std::string make =
      "truncate -s 4M " + image + " && /sbin/mkfs.ext4 -q -F -I 128 " + image + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot make an ext4 image: " << make;
  const test::ChildResult result = test::run_in_child(true, [&]() -> std::string {
    const std::string mount = "mount -o loop " + image + " " + mounted + " 2>&1";
    if (std::system(mount.c_str()) != 0) return "skip: cannot mount a loop device";
    const std::string path = mounted + "/settings.conf";
    std::string outcome;
    // Tried again when the second turned between the read and the edit.
    for (int attempt = 0; attempt < 5; ++attempt) {
      write_file(path, "old\n");
      const FileIdentity loaded = identify_file(path);
      rewrite_in_place(path, "Old\n");
      const FileIdentity edited = identify_file(path);
      if (loaded.modified.tv_nsec != 0 || edited.modified.tv_nsec != 0) {
        return "skip: the file system keeps nanoseconds";
      }
      if (edited.modified.tv_sec != loaded.modified.tv_sec ||
          edited.changed.tv_sec != loaded.changed.tv_sec) {
        continue;
      }
      outcome = replace_unless_changed(path, loaded, "new\n") + "; file: " + read_file(path);
      unlink(beside_path(path).c_str());
      break;
    }
    return outcome.empty() ? "skip: every attempt crossed a second" : outcome;
  });
  if (!result.skipped.empty()) GTEST_SKIP() << "no private mount namespace: " << result.skipped;
  if (result.value.starts_with("skip: ")) GTEST_SKIP() << result.value.substr(6);
  EXPECT_EQ(result.value, "kept, beside: new\n; file: Old\n");
}

// Each copy beside replaces the one before, so only the newest stays; the
// copies that earlier releases left under fresh names go once a new one is
// in place, and nothing else beside the file is touched. A save that is
// asked for no copy leaves none.
TEST(ReplaceFile, OnlyTheNewestCopyBesideStays) {
  TestDir dir;
  const std::string path = dir.file("settings.conf");
  const FileIdentity loaded = identify_file(path);
  write_file(path, "made\n");
  for (const char* old : {"settings.conf.new-Ab12Cd", "settings.conf.new-x9Y8z7"}) {
    write_file(dir.file(old), "older run\n");
  }
  const Names administrators = {"settings.conf.new", "settings.conf.new-notes.txt",
                                "settings.conf.new-ab.cd"};
  for (const std::string& name : administrators) write_file(dir.file(name), "mine\n");
  for (const char* content : {"one\n", "two\n", "three\n"}) {
    EXPECT_EQ(replace_unless_changed(path, loaded, content),
              std::string("kept, beside: ") + content);
  }
  EXPECT_EQ(replace_unless_changed(path, loaded, "four\n", false), "kept, no copy");
  Names expected = administrators;
  expected.insert(expected.end(), {"settings.conf", "settings.conf.new-run"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_dir(dir.path()), expected);
  EXPECT_EQ(read_file(beside_path(path)), "three\n");
  EXPECT_EQ(read_file(path), "made\n");
  for (const std::string& name : administrators) EXPECT_EQ(read_file(dir.file(name)), "mine\n");
}

// A file that must not be replaced at all keeps its place and its bytes; the
// content goes to the same copy beside, with the owner and mode of the file
// as it was read, or those of a new file when what was read is no file.
TEST(ReplaceFile, BesideLeavesTheFileAsItIs) {
  TestDir dir;
  const std::string path = dir.file("settings.conf");
  write_file(path, "not valid {\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const FileIdentity read = identify_file(path);
  for (const char* content : {"first\n", "second\n"}) {
    TemporaryFile file;
    ASSERT_EQ(begin_beside(path, &file), "");
    ASSERT_EQ(write_all(file.fd(), content), "");
    const Replaced kept = finish_beside(file, &read);
    EXPECT_EQ(kept.status, ReplaceStatus::kept_changed);
    EXPECT_EQ(kept.kept_path, beside_path(path));
    EXPECT_EQ(kept.message, "");
    EXPECT_EQ(read_file(beside_path(path)), content);
  }
  EXPECT_EQ(read_file(path), "not valid {\n");
  EXPECT_EQ(mode_of(beside_path(path)), 0640);
  EXPECT_EQ(list_dir(dir.path()), (Names{"settings.conf", "settings.conf.new-run"}));

  const std::string fifo = dir.file("fifo.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const FileIdentity no_file = identify_file(fifo);
  EXPECT_EQ(no_file.state, FileIdentity::State::unknown);
  TemporaryFile file;
  ASSERT_EQ(begin_beside(fifo, &file), "");
  const Replaced kept = finish_beside(file, &no_file);
  EXPECT_EQ(kept.kept_path, beside_path(fifo));
  EXPECT_EQ(kept.message, "");
  EXPECT_EQ(mode_of(beside_path(fifo)), 0644);
}

// In a set-group-id directory a new file gets the directory's group; the
// saved file keeps the group of the one it replaces, and the copy beside
// that of the file as it was read.
TEST(ReplaceFile, KeepsTheGroupInASetGroupIdDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the directory another group";
  TestDir dir;
  const std::string shared = dir.file("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chown(shared.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
  const std::string path = shared + "/settings.conf";
  write_file(path, "old\n");
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  const FileIdentity loaded = identify_file(path);

  EXPECT_EQ(replace_file(path, "new\n").message, "");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, 0u);

  EXPECT_EQ(replace_unless_changed(path, loaded, "newer\n"), "kept, beside: newer\n");
  ASSERT_EQ(stat(beside_path(path).c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, 0u);
}

}  // namespace
}  // namespace tolvo
