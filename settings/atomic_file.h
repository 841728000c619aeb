// Replacing a file so that it holds either its old content or the new one,
// never a mix or a truncated copy, even on a full disk or a crash.
#pragma once

#include <string>
#include <string_view>

namespace tolvo {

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

// The right to replace one file, held by one process at a time: an exclusive
// flock on the directory that holds the file (once symbolic links are
// followed). The directory stays the same inode when replace_file renames a
// new file over the old one, where a lock on the file itself would stay with
// the replaced copy, and it needs no file of its own nor write access. The
// kernel drops the lock with the last descriptor, so a run that was killed
// never blocks the next one.
class ReplaceLock {
 public:
  ReplaceLock() = default;
  ~ReplaceLock() { release(); }
  ReplaceLock(const ReplaceLock&) = delete;
  ReplaceLock& operator=(const ReplaceLock&) = delete;

  // Takes the lock for `path` without waiting; a missing directory is created
  // first, as replace_file would create it. Returns "" once held; otherwise
  // why not: "in use by process 1234" (or "in use by another process" when the
  // holder cannot be known), or what failed, e.g. "cannot open directory
  // /etc/tolvo: Permission denied".
  std::string take(const std::string& path);
  void release();

 private:
  int fd_ = -1;
};

// A file written in pieces under a temporary name beside `path`, and put in
// its place only once it is whole (what replace_file does with one piece).
struct TemporaryFile {
  std::string path;       // where it goes
  std::string temporary;  // "<path><infix>XXXXXX"
  int fd = -1;
  int directory_fd = -1;  // path's directory, for the sync after the rename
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
