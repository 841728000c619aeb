// A file written under a temporary name beside its path, and renamed over the
// path once whole, so that the path holds either the old content or the new.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace tolvo {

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
  std::string message;    // what failed; "" when nothing did
  std::string kept_path;  // where the new content went, for kept_changed
};

// The infix of a replacement's temporary file, "<file>.tmp-XXXXXX": a
// killed writer's leftover under it is removed by the next replacement.
constexpr std::string_view kTemporaryInfix = ".tmp-";

// A new file "<path><infix>XXXXXX", created and flocked in one step, so that
// no clean-up of leftovers (see TemporaryFile::Options) can take it for one.
struct LockedTemporary {
  int fd = -1;        // the file, locked; -1 on failure
  std::string name;   // its name; "" on failure
  std::string error;  // "" or "cannot create a temporary file in DIR: reason"
};
[[nodiscard]] LockedTemporary create_locked_temporary(const std::string& path,
                                                      std::string_view infix);

// Calls `visit` with the path of each regular file in `directory` named
// "<prefix>XXXXXX", six letters or digits as mkstemp makes them: leftovers
// of earlier writers. A directory that cannot be read has none.
void for_each_mkstemp_file(const std::string& directory, std::string_view prefix,
                           const std::function<void(const std::string&)>& visit);

// The file beside its path; the destructor removes it unless it was committed or kept.
class TemporaryFile {
 public:
  struct Options {
    std::string_view infix;  // the name is "<path><infix>XXXXXX"
    mode_t mode = 0600;
    const struct stat* owner = nullptr;  // a file whose owner and group it takes
    // Killed writers' leftovers under the infix removed first. Every temporary
    // file is locked up to its rename, which tells a live writer's from them.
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
  [[nodiscard]] std::string create(const std::string& path, const Options& options);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }

  // Gives the file `owner` and `group`, as far as this process may (see the
  // .cc), then the permission bits `mode`.
  [[nodiscard]] std::string set_owner(uid_t owner, gid_t group, mode_t mode);
  // Gives it the owner and group that a file new in its directory gets, and `mode`.
  [[nodiscard]] std::string set_new_owner(mode_t mode);

  // Syncs the file, which is written whole: a later finish_writing only
  // closes it, unless its owner or mode is set in between.
  [[nodiscard]] std::string sync();
  // Syncs and closes the file: its content is whole and durable.
  [[nodiscard]] std::string finish_writing();
  // Finishes writing, renames the file over the path and syncs the directory:
  // replaced, not_replaced or replaced_not_durable, with what failed.
  [[nodiscard]] Replaced commit();
  // The same with the file renamed to `destination` instead; a failed rename
  // is "FAILURE DESTINATION: reason".
  [[nodiscard]] Replaced commit_as(const std::string& destination, const char* failure);
  // Leaves the file under its name, for whoever is told it.
  void keep() { name_.clear(); }
  // Closes and removes the file, for a write that is given up.
  void discard();

 private:
  Replaced rename_to(const std::string& destination, const char* failure,
                     const std::string& subject);

  std::string path_;
  std::string name_;  // "" once committed or kept
  int fd_ = -1;
  int directory_fd_ = -1;
  int lock_fd_ = -1;  // holds the lock once fd_ is closed, up to the rename
  bool synced_ = false;
};

}  // namespace tolvo
