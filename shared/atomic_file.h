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
// whether anyone changed it since. The bytes decide: an editor that saves by
// renaming, a rewrite in place within one tick of a file system's clock and
// the removal of the file are changes; a touch, a chmod, a chown or a rewrite
// with the same bytes are not, so what the file holds is compared whenever
// the file is still there.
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
  std::string content;  // the bytes it held, when present
};

// The most of a file that identify_file keeps by default: as much as the
// settings loader reads.
constexpr size_t kMaxIdentifiedBytes = size_t{16} << 20;

// The identity of the file at `path`, links followed, with its bytes:
// `missing` for ENOENT, `unknown` when it cannot be told or read whole (not a
// regular file, unreadable, larger than `max_bytes`), which no later identity
// matches.
FileIdentity identify_file(const std::string& path, size_t max_bytes = kMaxIdentifiedBytes);
// Whether two looks found the same content: both missing, or both present
// with the same bytes, whatever the metadata.
bool same_file(const FileIdentity& a, const FileIdentity& b);

// What became of a replacement.
enum class ReplaceStatus {
  replaced,              // the new content is in place
  not_replaced,          // the file is unchanged and nothing is left behind
  replaced_not_durable,  // in place, but the directory's sync failed
  kept_changed,          // the file changed since it was read, or was never to be
                         // replaced, and is kept; the new content is beside it
  kept_changed_no_copy,  // the file changed since it was read and is kept; the
                         // caller asked for no copy of the new content
};
struct Replaced {
  ReplaceStatus status = ReplaceStatus::not_replaced;
  std::string message;  // what failed, or where the kept content went; "" when replaced
};

// Where kept content goes beside `path`: one fixed name, so that each copy
// replaces the one before and they never pile up.
std::string beside_path(const std::string& path);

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

  // Syncs the file, which is written whole: a later finish_writing only closes it.
  std::string sync();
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
  bool synced_ = false;
};

// replace_file in steps, for content written straight to `file.fd()`: begin
// follows the links, looks at the old file (any error but ENOENT refuses),
// creates missing directories and the temporary file with the owner and mode
// of the file in place then, which a change made meanwhile by the
// administrator gives. finish syncs it and renames it over the file, unless
// `expected` is given and the file in place no longer holds what it held:
// then the file is kept, and the new content goes to beside_path(path),
// which the message names, replacing the copy of an earlier save, with the
// owner, group and mode of the file that `expected` describes (or those of a
// new file); with `write_copy` false it is dropped (kept_changed_no_copy).
// Whatever fails, no temporary file is left behind.
std::string begin_replacement(const std::string& path, TemporaryFile* file);
Replaced finish_replacement(TemporaryFile& file, const FileIdentity* expected,
                            bool write_copy = true);

// For content that must not replace the file at `path` (one that could not be
// used as it is): begin creates the temporary file beside `path` as given, no
// link followed; finish puts it at beside_path(path), as finish_replacement
// does for a changed file, with the owner, group and mode of the file that
// `read` describes (kept_changed, the message naming the copy).
std::string begin_beside(const std::string& path, TemporaryFile* file);
Replaced finish_beside(TemporaryFile& file, const FileIdentity* read);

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
  Locked take(const std::string& path);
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

// Writes all of `content`, going on after an interrupted write.
std::string write_all(int fd, std::string_view content);

}  // namespace tolvo
