#include "shared/temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "shared/errno_text.h"
#include "shared/paths.h"

namespace tolvo {
namespace {

// Gives the file open at `fd` an owner and group, as writing in place would
// keep them. The file's own are compared, not this process's: a file made in
// a set-group-id directory has the directory's group. Only root can give a
// file away; anyone else who may replace the file ends up owning the new one,
// which is no reason to fail the save, yet still keeps the group when it is
// one of theirs.
std::string keep_owner(int fd, uid_t owner, gid_t group) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return errno_failure("cannot set the file's owner");
  if (status.st_uid == owner && status.st_gid == group) return "";
  if (fchown(fd, owner, group) == 0) return "";
  if (errno != EPERM) return errno_failure("cannot set the file's owner");
  if (status.st_gid != group && fchown(fd, static_cast<uid_t>(-1), group) != 0 && errno != EPERM) {
    return errno_failure("cannot set the file's owner");
  }
  return "";
}

// True while `fd` is the file that `name` names: another writer's clean-up
// may have removed the name meanwhile.
bool names_file(const std::string& name, int fd) {
  struct stat named {};
  struct stat opened {};
  return lstat(name.c_str(), &named) == 0 && fstat(fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// A writer that was killed before its rename leaves its temporary file
// behind; the next one removes such leftovers, so that repeated crashes do
// not pile them up. A live writer holds a flock on its temporary file up to
// the rename, and the kernel drops it with the writer's process, so a file
// that can be locked belongs to no live writer. Best effort: a leftover that
// cannot be removed is harmless, since nothing ever reads it.
void remove_leftover_temporaries(const std::string& directory, const std::string& prefix) {
  for_each_mkstemp_file(directory, prefix, [](const std::string& leftover) {
    int fd = open(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && names_file(leftover, fd)) unlink(leftover.c_str());
    close(fd);
  });
}

// Tries for another name when a clean-up took the new file for a leftover.
constexpr int kTemporaryAttempts = 3;

}  // namespace

void for_each_mkstemp_file(const std::string& directory, std::string_view prefix,
                           const std::function<void(const std::string&)>& visit) {
  constexpr size_t kRandomChars = 6;
  DIR* entries = opendir(directory.c_str());
  if (entries == nullptr) return;
  while (const dirent* entry = readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + kRandomChars || !name.starts_with(prefix)) continue;
    const std::string_view random = name.substr(prefix.size());
    if (!std::all_of(random.begin(), random.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
      continue;
    }
    const std::string path = directory + "/" + std::string(name);
    struct stat status {};
    // Only a regular file: opening a device or a FIFO can have effects of its own.
    if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) visit(path);
  }
  closedir(entries);
}

LockedTemporary create_locked_temporary(const std::string& path, std::string_view infix) {
  const std::string directory = directory_of(path);
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::string name = path + std::string(infix) + "XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return {-1, "", errno_failure("cannot create a temporary file in", directory)};
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Once locked, no clean-up can remove it; one that did before has left
      // it without a name. A look at the descriptor cannot miss the file by
      // its name and leave it behind.
      struct stat status {};
      if (fstat(fd, &status) != 0) {
        std::string error = errno_failure("cannot create a temporary file in", directory);
        unlink(name.c_str());
        close(fd);
        return {-1, "", error};
      }
      if (status.st_nlink > 0) return {fd, name, ""};
    } else if (errno != EWOULDBLOCK) {
      std::string error = errno_failure("cannot lock the temporary file in", directory);
      unlink(name.c_str());
      close(fd);
      return {-1, "", error};
    }
    // A clean-up locked the file before this writer did: it removes the name.
    close(fd);
  }
  errno = EBUSY;
  return {-1, "", errno_failure("cannot create a temporary file in", directory)};
}

std::string TemporaryFile::create(const std::string& path, const Options& options) {
  discard();
  const std::string directory = directory_of(path);
  path_ = path;
  // Opened before anything is written: once the file is renamed into place,
  // nothing but the directory's sync is left to fail.
  directory_fd_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd_ < 0) return errno_failure("cannot open directory", directory);
  if (options.reclaim_leftovers) {
    remove_leftover_temporaries(
        directory, path.substr(path.find_last_of('/') + 1) + std::string(options.infix));
  }
  LockedTemporary created = create_locked_temporary(path, options.infix);
  std::string error = std::move(created.error);
  fd_ = created.fd;
  name_ = std::move(created.name);
  // finish_writing closes `fd_` before the rename; this second descriptor
  // keeps the file's lock, and so keeps clean-ups away from it, up to then.
  if (error.empty()) lock_fd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (error.empty() && lock_fd_ < 0)
    error = errno_failure("cannot lock the temporary file in", directory);
  if (error.empty() && options.owner != nullptr) {
    error = set_owner(options.owner->st_uid, options.owner->st_gid, options.mode);
  } else if (error.empty() && fchmod(fd_, options.mode) != 0) {
    error = errno_failure("cannot set the file's permissions");
  }
  if (!error.empty()) discard();
  return error;
}

std::string TemporaryFile::set_owner(uid_t owner, gid_t group, mode_t mode) {
  synced_ = false;  // the owner and mode are the file's protection: synced with it
  std::string error = keep_owner(fd_, owner, group);
  // After the owner: a change of owner clears the set-user-id and set-group-id bits.
  if (error.empty() && fchmod(fd_, mode) != 0)
    error = errno_failure("cannot set the file's permissions");
  return error;
}

std::string TemporaryFile::set_new_owner(mode_t mode) {
  struct stat directory {};
  if (fstat(directory_fd_, &directory) != 0) return errno_failure("cannot set the file's owner");
  return set_owner(geteuid(), (directory.st_mode & S_ISGID) != 0 ? directory.st_gid : getegid(),
                   mode);
}

std::string TemporaryFile::sync() {
  if (fsync(fd_) != 0) return errno_failure("cannot sync");
  synced_ = true;
  return "";
}

std::string TemporaryFile::finish_writing() {
  std::string error;
  if (!synced_) error = sync();
  if (close(fd_) != 0 && error.empty()) error = errno_failure("cannot close");
  fd_ = -1;
  return error;
}

Replaced TemporaryFile::commit() { return rename_to(path_, "cannot replace the file", ""); }

Replaced TemporaryFile::commit_as(const std::string& destination, const char* failure) {
  return rename_to(destination, failure, destination);
}

Replaced TemporaryFile::rename_to(const std::string& destination, const char* failure,
                                  const std::string& subject) {
  Replaced result;
  if (fd_ >= 0) result.message = finish_writing();
  if (result.message.empty() && rename(name_.c_str(), destination.c_str()) != 0) {
    result.message = errno_failure(failure, subject);
  }
  if (!result.message.empty()) return result;
  name_.clear();
  result.status = ReplaceStatus::replaced;
  if (fsync(directory_fd_) != 0) {
    result.message = errno_failure("cannot sync directory", directory_of(path_));
    result.status = ReplaceStatus::replaced_not_durable;
  }
  discard();
  return result;
}

void TemporaryFile::discard() {
  if (fd_ >= 0) close(fd_);
  if (directory_fd_ >= 0) close(directory_fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
  fd_ = -1;
  directory_fd_ = -1;
  lock_fd_ = -1;
  synced_ = false;
  if (!name_.empty()) unlink(name_.c_str());
  name_.clear();
}

}  // namespace tolvo
