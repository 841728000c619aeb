// The right to replace one file, held by one process at a time.
#pragma once

#include <sys/types.h>

#include <istream>
#include <optional>
#include <string>

namespace tolvo {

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
// "<path>.lock", which the kernel drops with a killed holder. Only a lock
// file that no one else can ever have opened is locked: a regular file of
// this user's, mode 0600, with one name. Any other (a wider mode, another
// owner, a hard link, a link, a FIFO) and one that a process of another user
// holds are replaced, never changed, by a new file that is locked before it
// is renamed into place; someone who opened the old one keeps nothing. A lock
// file of another user's that a run of theirs holds is in use: they share
// the directory.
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
  // /etc/tolvo/settings.conf.lock: Permission denied", "cannot create the lock
  // file ...", "cannot replace the lock file ...", "cannot use the lock file
  // ...: Is a directory".
  [[nodiscard]] Locked take(const std::string& path);
  void release();

  // Runs between the open of a lock file and its lock, for tests that change
  // the file in that moment.
  void set_between_open_and_lock(void (*hook)(const std::string& lock_path)) {
    between_open_and_lock_ = hook;
  }

 private:
  int fd_ = -1;
  void (*between_open_and_lock_)(const std::string& lock_path) = nullptr;
};

// The process that holds an exclusive flock on `file` ("major:minor:inode",
// the device in hex) in `locks`, a table as /proc/locks shows it; none when
// no line tells one (a waiter's, another kind of lock, a pid of 0 for a
// holder outside this pid namespace).
std::optional<pid_t> flock_holder_in(std::istream& locks, const std::string& file);

}  // namespace tolvo
