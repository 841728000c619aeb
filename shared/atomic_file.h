// Replacing a file so that it holds either its old content or the new one,
// never a mix or a truncated copy, even on a full disk or a crash.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

namespace tolvo {

// "what subject: reason", for the errno of the call that just failed.
std::string errno_failure(const char* what, const std::string& subject = {});
// The directory part of `path`: "." for a bare name, "/" for a file in the root.
std::string directory_of(const std::string& path);

// What stood at a path when it was read, so that its replacement can tell
// whether anyone replaced or rewrote it since (an editor saves by writing
// beside and renaming; another rewrites in place, which moves the times).
struct FileIdentity {
  enum class State { missing, present, unknown };
  State state = State::unknown;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  mode_t mode = 0;  // the permission bits
  uid_t owner = 0;
  gid_t group = 0;
};

// The identity of the file at `path`, links followed: `missing` for ENOENT,
// `unknown` when it cannot be told, which no later identity matches.
FileIdentity identify_file(const std::string& path);
bool same_file(const FileIdentity& a, const FileIdentity& b);

// What became of a replacement.
enum class ReplaceStatus {
  replaced,              // the new content is in place
  not_replaced,          // the file is unchanged and nothing is left behind
  replaced_not_durable,  // in place, but the directory's sync failed
  kept_changed,          // the file changed since it was read and is kept; the
                         // new content is beside it under a fresh name
};
struct Replaced {
  ReplaceStatus status = ReplaceStatus::not_replaced;
  std::string message;  // what failed, or where the kept content went; "" when replaced
};

// Writes `content` beside `path`, syncs it and renames it over `path`, then
// syncs the directory, so that `path` never holds a mix or a truncated copy.
// An existing file keeps its permission bits, owner and group; a new one gets
// 0644, and missing directories are created with 0755. Every failure but the
// directory's sync leaves `path` unchanged and no temporary file behind. A
// killed save's leftover "<path>.tmp-XXXXXX" is removed; a live save's is not.
// A symbolic link at `path` is followed, and the file it names is replaced.
Replaced replace_file(const std::string& path, std::string_view content);

// A file written under a temporary name beside its path and renamed over it
// once whole; the destructor removes it unless it was committed or kept.
class TemporaryFile {
 public:
  struct Options {
    std::string_view infix;  // the name is "<path><infix>XXXXXX"
    mode_t mode = 0600;
    const struct stat* owner = nullptr;  // a file whose owner and group it takes
    // Locked up to the rename, and killed writers' unlocked leftovers removed first.
    bool reclaim_leftovers = false;
  };

  TemporaryFile() = default;
  ~TemporaryFile() { discard(); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Opens `path`'s directory, which must exist, for the sync after the
  // rename, and creates the file in it. Returns "" or what failed, e.g.
  // "cannot create a temporary file in DIR: reason"; on failure nothing is
  // left open or behind.
  std::string create(const std::string& path, const Options& options);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }

  // Syncs and closes the file: its content is whole and durable.
  std::string finish_writing();
  // Finishes writing, renames the file over the path and syncs the directory:
  // replaced, not_replaced or replaced_not_durable.
  Replaced commit();
  // Leaves the file under its name, for whoever is told it.
  void keep() { name_.clear(); }
  // Closes and removes the file, for a write that is given up.
  void discard();

  // For a replacement that puts the file elsewhere: its directory, still open.
  int directory_fd() const { return directory_fd_; }

 private:
  std::string path_;
  std::string name_;  // "" once committed or kept
  int fd_ = -1;
  int directory_fd_ = -1;
  int lock_fd_ = -1;  // holds the lock once fd_ is closed, up to the rename
};

// replace_file in steps, for content written straight to `file.fd()`: begin
// follows the links, looks at the old file (any error but ENOENT refuses),
// creates missing directories and the temporary file with the old file's
// owner and mode. finish syncs it and renames it over the file, unless
// `expected` is given and the file in place is no longer that one: then the
// file is kept and the new content goes to a fresh "<path>.new-XXXXXX", which
// the message names, with the owner and mode of the file that `expected`
// describes. Whatever fails, no temporary file is left behind.
std::string begin_replacement(const std::string& path, TemporaryFile* file);
Replaced finish_replacement(TemporaryFile& file, const FileIdentity* expected);

// What taking a ReplaceLock came to.
enum class LockStatus {
  held,
  in_use,    // another process holds it
  unusable,  // the lock file cannot be made or opened
};
struct Locked {
  LockStatus status = LockStatus::unusable;
  std::string message;  // why it is not held; "" when it is
};

// The right to replace one file, held by one process at a time: a flock on
// "<path>.lock" (mode 0600, so that a mere reader cannot hold it), which the
// kernel drops with a killed holder.
class ReplaceLock {
 public:
  ReplaceLock() = default;
  ~ReplaceLock() { release(); }
  ReplaceLock(const ReplaceLock&) = delete;
  ReplaceLock& operator=(const ReplaceLock&) = delete;

  // Takes the lock for `path` without waiting; a missing directory is created
  // first, as replace_file would create it. Otherwise the message says why not:
  // "in use by process 1234" (or "in use by another process" when the holder
  // cannot be known), or what failed, e.g. "cannot open the lock file
  // /etc/tolvo/settings.conf.lock: Permission denied".
  Locked take(const std::string& path);
  void release();

 private:
  int fd_ = -1;
};

// Writes all of `content`, going on after an interrupted write.
std::string write_all(int fd, std::string_view content);

}  // namespace tolvo
