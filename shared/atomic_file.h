// Replacing a file so that it holds either its old content or the new one,
// never a mix or a truncated copy, even on a full disk or a crash.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

namespace tolvo {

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

// Writes `content` to a temporary file beside `path`, syncs it and renames it
// over `path`, then syncs the directory. An existing file keeps its permission
// bits, owner and group; a new one gets 0644, and missing directories are
// created with 0755. Returns "" on success; otherwise what failed and why, e.g.
// "cannot write: No space left on device". Every step that can fail comes
// before the rename except the directory's sync: on any other failure `path`
// is unchanged and no temporary file is left behind. `*replaced`, when given,
// tells whether `path` holds `content` afterwards: on success, and when only
// that last sync failed (the new file is in place but may not survive a power
// loss). A leftover "<path>.tmp-XXXXXX" of an earlier save that was killed is
// removed; one that a live save still writes is not. A symbolic link at `path`
// is followed, and the file it names is replaced; the link stays.
std::string replace_file(const std::string& path, std::string_view content,
                         bool* replaced = nullptr);

// A file written in pieces under a temporary name beside `path`, and put in
// its place only once it is whole (what replace_file does with one piece).
struct TemporaryFile {
  std::string path;       // where it goes
  std::string temporary;  // "<path><infix>XXXXXX"
  int fd = -1;
  int directory_fd = -1;  // path's directory, for the sync after the rename
};

// replace_file in steps, for content written straight to `file.fd`: begin
// follows the links, looks at the old file (any error but ENOENT refuses),
// creates missing directories and the temporary file with the old file's
// owner and mode. finish syncs it and renames it over the file, unless
// `expected` is given and the file in place is no longer that one: then the
// file is kept and the new content goes beside it, to "<path>.new-XXXXXX"
// (a fresh name, never an existing file), which `*message` names. On every
// other outcome but `replaced`, `*message` says what failed. Whatever fails,
// no temporary file is left behind.
struct Replacement {
  TemporaryFile file;
  int lock_fd = -1;  // keeps other saves' clean-ups off the file until the rename
};
std::string begin_replacement(const std::string& path, Replacement* replacement);
ReplaceStatus finish_replacement(Replacement& replacement, const FileIdentity* expected,
                                 std::string* message);
void abandon_replacement(Replacement& replacement);

// What taking a ReplaceLock came to.
enum class LockStatus {
  held,
  in_use,    // another process holds it
  unusable,  // the lock file cannot be made or opened
};

// The right to replace one file, held by one process at a time: an exclusive
// flock on "<path>.lock" beside the path (a link at the path is not
// followed), which is created mode 0600 and kept across saves. Only the file's owner (or
// root) can open it, so a user who may merely read the directory cannot hold
// it and keep a run from starting; a lock on the file itself would stay with
// the replaced copy at each save. The kernel drops the lock with the last
// descriptor, so a run that was killed never blocks the next one.
class ReplaceLock {
 public:
  ReplaceLock() = default;
  ~ReplaceLock() { release(); }
  ReplaceLock(const ReplaceLock&) = delete;
  ReplaceLock& operator=(const ReplaceLock&) = delete;

  // Takes the lock for `path` without waiting; a missing directory is created
  // first, as replace_file would create it. Otherwise `*error` says why not:
  // "in use by process 1234" (or "in use by another process" when the holder
  // cannot be known), or what failed, e.g. "cannot open the lock file
  // /etc/tolvo/settings.conf.lock: Permission denied".
  LockStatus take(const std::string& path, std::string* error);
  void release();

 private:
  int fd_ = -1;
};

// Creates the temporary file, mode 0600, in `path`'s directory, which must
// exist, and opens that directory. Returns "" or e.g. "cannot create a
// temporary file in DIR: reason"; on failure nothing is left open or behind.
std::string create_temporary(const std::string& path, std::string_view infix, TemporaryFile* file);
// Writes all of `content`, going on after an interrupted write.
std::string write_all(int fd, std::string_view content);
// Syncs and closes the temporary file, renames it over `path` and syncs the
// directory. The temporary file is removed when it could not be renamed; when
// only the directory's sync failed, the new file is in place. `*replaced`,
// when given, tells whether the file was renamed into place.
std::string commit_temporary(TemporaryFile& file, bool* replaced = nullptr);
// Closes and removes the temporary file, for a write that is given up.
void discard_temporary(TemporaryFile& file);

}  // namespace tolvo
