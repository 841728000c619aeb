#include "shared/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tolvo {

std::string errno_failure(const char* what, const std::string& subject) {
  int error_number = errno;  // before anything here can change it
  std::string text = what;
  if (!subject.empty()) text += " " + subject;
  return text + ": " + std::strerror(error_number);
}

std::string directory_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// A new directory entry or a rename is durable only once its directory is synced.
std::string sync_directory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_failure("cannot open directory", directory);
  if (fsync(fd) != 0) {
    std::string error = errno_failure("cannot sync directory", directory);
    close(fd);
    return error;
  }
  close(fd);
  return "";
}

// Creates `directory` and any missing parents, like mkdir -p.
std::string make_directories(const std::string& directory) {
  const std::string parent = directory_of(directory);
  int made = mkdir(directory.c_str(), 0755);
  if (made != 0 && errno == ENOENT && parent != directory) {
    std::string error = make_directories(parent);
    if (!error.empty()) return error;
    // Tried once more, not down the path again: a parent that is a dangling
    // link exists for mkdir, and the child still cannot be made in it.
    made = mkdir(directory.c_str(), 0755);
  }
  if (made != 0) return errno == EEXIST ? "" : errno_failure("cannot create directory", directory);
  // The mode is given exactly: the caller's umask is no reason for another.
  if (chmod(directory.c_str(), 0755) != 0)
    return errno_failure("cannot create directory", directory);
  return sync_directory(parent);
}

// Gives the temporary file the old file's owner and group, as writing in place
// would keep them. Only root can give a file away; anyone else who may replace
// the file ends up owning the new one, which is no reason to fail the save.
std::string keep_owner(int fd, uid_t owner, gid_t group) {
  if (owner == geteuid() && group == getegid()) return "";
  if (fchown(fd, owner, group) != 0 && errno != EPERM) {
    return errno_failure("cannot set the file's owner");
  }
  return "";
}

// True while `fd` is the file that `name` names: another save's clean-up may
// have removed the name meanwhile.
bool names_file(const std::string& name, int fd) {
  struct stat named {};
  struct stat opened {};
  return lstat(name.c_str(), &named) == 0 && fstat(fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// The temporary files are named "<file>.tmp-XXXXXX". A save that was killed
// before its rename leaves one behind; the next save removes such leftovers,
// so that repeated crashes do not pile them up. A live save holds a flock on
// its temporary file up to the rename, and the kernel drops it with the save's
// process, so a file that can be locked belongs to no live save. Best effort:
// a leftover that cannot be removed is harmless, since nothing ever reads it.
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr size_t kTemporaryRandomChars = 6;

void remove_leftover_temporaries(const std::string& directory, const std::string& prefix) {
  DIR* entries = opendir(directory.c_str());
  if (entries == nullptr) return;
  while (const dirent* entry = readdir(entries)) {
    std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + kTemporaryRandomChars || !name.starts_with(prefix)) continue;
    std::string leftover = directory + "/" + std::string(name);
    struct stat status {};
    // Only a regular file is opened: opening a device or a FIFO can have effects of its own.
    if (lstat(leftover.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    int fd = open(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && names_file(leftover, fd)) unlink(leftover.c_str());
    close(fd);
  }
  closedir(entries);
}

// Tries for another name when a clean-up took the new file for a leftover.
constexpr int kTemporaryAttempts = 3;

// Creates the temporary file beside `path` and locks it, so that no other
// save's clean-up removes it; sets `temporary` to its name and `fd` to it.
std::string create_locked_temporary(const std::string& path, std::string_view infix,
                                    const std::string& directory, std::string& temporary, int& fd) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    temporary = path + std::string(infix) + "XXXXXX";
    fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return errno_failure("cannot create a temporary file in", directory);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Once locked, no clean-up can remove it; one that did before has left
      // it without a name. A look at the descriptor cannot miss the file by
      // its name and leave it behind.
      struct stat status {};
      if (fstat(fd, &status) != 0) {
        std::string error = errno_failure("cannot create a temporary file in", directory);
        unlink(temporary.c_str());
        close(fd);
        return error;
      }
      if (status.st_nlink > 0) return "";
    } else if (errno != EWOULDBLOCK) {
      std::string error = errno_failure("cannot lock the temporary file in", directory);
      unlink(temporary.c_str());
      close(fd);
      return error;
    }
    // A clean-up locked the file before this save did: it removes the name.
    close(fd);
  }
  errno = EBUSY;
  return errno_failure("cannot create a temporary file in", directory);
}

// How often ReplaceLock::take tries a lock whose holder it cannot find.
constexpr int kLockAttempts = 3;

// The process that holds a flock on the file open at `fd`, from the kernel's
// table of locks; 0 when that cannot be told (no /proc, or a holder outside
// this process's pid namespace).
pid_t flock_holder(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return 0;
  // The kernel names the file "major:minor:inode", the device in hex.
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's line has
    // "->" after the number.
    std::istringstream fields(line);
    std::string number, kind, advisory, access, file_field;
    long pid = 0;
    fields >> number >> kind >> advisory >> access >> pid >> file_field;
    if (fields && kind == "FLOCK" && access == "WRITE" && file_field == file && pid > 0) {
      return static_cast<pid_t>(pid);
    }
  }
  return 0;
}

// As many links as the kernel follows in one path before it gives up.
constexpr int kMaxLinkHops = 40;

// Sets `target` to the file that `path` names once the symbolic links in its
// last component are followed. Renaming over a link would put a regular file
// in its place and leave the file it names stale; the save goes to that file
// instead, as writing through the path would. A dangling link names the file
// to create.
std::string follow_links(const std::string& path, std::string& target) {
  target = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat status {};
    // Whatever is wrong with the path is reported by the steps that use it.
    if (lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return "";
    char link[PATH_MAX];
    ssize_t length = readlink(target.c_str(), link, sizeof link);
    if (length < 0) return errno_failure("cannot follow the link", path);
    if (static_cast<size_t>(length) == sizeof link) {
      errno = ENAMETOOLONG;
      return errno_failure("cannot follow the link", path);
    }
    std::string next(link, static_cast<size_t>(length));
    target = next.starts_with('/') ? next : directory_of(target) + "/" + next;
  }
  errno = ELOOP;
  return errno_failure("cannot follow the link", path);
}

// Opens the lock file at `lock_path`, creating it (and its directory) when it
// is missing. Links are not followed and only a regular file of this user's
// is taken: whoever else could open it could hold the lock. Returns the
// descriptor, or -1 with `error` set.
int open_lock_file(const std::string& lock_path, std::string& error) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  // Tried again when another run created or removed the file in between.
  for (int attempt = 0; fd < 0 && attempt < kLockAttempts; ++attempt) {
    fd = open(lock_path.c_str(), kFlags);
    if (fd >= 0 || errno != ENOENT) break;
    fd = open(lock_path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno == EEXIST) continue;
    if (errno != ENOENT) {
      error = errno_failure("cannot create the lock file", lock_path);
      return -1;
    }
    error = make_directories(directory_of(lock_path));
    if (!error.empty()) return -1;
  }
  if (fd < 0) {
    error = errno_failure("cannot open the lock file", lock_path);
    return -1;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    error = errno_failure("cannot open the lock file", lock_path);
  } else if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    error = "the lock file " + lock_path + " is not a regular file of user " +
            std::to_string(geteuid());
  } else if ((status.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
    // The caller's umask is no reason for another mode, and a lock file that
    // others may open is one that they may hold.
    error = errno_failure("cannot set the permissions of the lock file", lock_path);
  }
  if (!error.empty()) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_failure("cannot write");
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  return "";
}

FileIdentity identify_file(const std::string& path) {
  FileIdentity identity;
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) identity.state = FileIdentity::State::missing;
    return identity;
  }
  identity.state = FileIdentity::State::present;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  identity.size = status.st_size;
  identity.modified = status.st_mtim;
  identity.changed = status.st_ctim;
  identity.mode = status.st_mode & 07777;
  identity.owner = status.st_uid;
  identity.group = status.st_gid;
  return identity;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  using State = FileIdentity::State;
  if (a.state == State::unknown || b.state == State::unknown || a.state != b.state) return false;
  if (a.state == State::missing) return true;
  auto same_time = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  // The change time moves with every write, rename or chmod, and no user can set it back.
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

std::string TemporaryFile::create(const std::string& path, const Options& options) {
  discard();
  const std::string directory = directory_of(path);
  path_ = path;
  // Opened before anything is written: once the file is renamed into place,
  // nothing but the directory's sync is left to fail.
  directory_fd_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd_ < 0) return errno_failure("cannot open directory", directory);
  std::string error;
  if (options.reclaim_leftovers) {
    remove_leftover_temporaries(
        directory, path.substr(path.find_last_of('/') + 1) + std::string(options.infix));
    error = create_locked_temporary(path, options.infix, directory, name_, fd_);
    if (!error.empty()) {
      name_.clear();  // nothing of this file's is left under the name
      fd_ = -1;
    }
    // finish_writing closes `fd_` before the rename; this second descriptor
    // keeps the file's lock, and so keeps clean-ups away from it, up to then.
    if (error.empty()) lock_fd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (error.empty() && lock_fd_ < 0)
      error = errno_failure("cannot lock the temporary file in", directory);
  } else {
    name_ = path + std::string(options.infix) + "XXXXXX";
    fd_ = mkostemp(name_.data(), O_CLOEXEC);
    if (fd_ < 0) {
      error = errno_failure("cannot create a temporary file in", directory);
      name_.clear();
    }
  }
  if (error.empty() && options.owner != nullptr) {
    error = keep_owner(fd_, options.owner->st_uid, options.owner->st_gid);
  }
  // After the owner: a change of owner clears the set-user-id and set-group-id bits.
  if (error.empty() && fchmod(fd_, options.mode) != 0) {
    error = errno_failure("cannot set the file's permissions");
  }
  if (!error.empty()) discard();
  return error;
}

std::string TemporaryFile::finish_writing() {
  std::string error;
  if (fsync(fd_) != 0) error = errno_failure("cannot sync");
  if (close(fd_) != 0 && error.empty()) error = errno_failure("cannot close");
  fd_ = -1;
  return error;
}

Replaced TemporaryFile::commit() {
  Replaced result;
  if (fd_ >= 0) result.message = finish_writing();
  if (result.message.empty() && rename(name_.c_str(), path_.c_str()) != 0) {
    result.message = errno_failure("cannot replace the file");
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
  if (!name_.empty()) unlink(name_.c_str());
  name_.clear();
}

std::string begin_replacement(const std::string& path, TemporaryFile* file) {
  std::string target;
  std::string error = follow_links(path, target);
  if (!error.empty()) return error;
  struct stat old_file {};
  bool has_old_file = stat(target.c_str(), &old_file) == 0;
  if (!has_old_file) {
    // Only a file that is surely not there is created anew: any other error
    // would lose the old file's mode and owner.
    if (errno != ENOENT) return errno_failure("cannot stat", target);
    error = make_directories(directory_of(target));
    if (!error.empty()) return error;
  }
  TemporaryFile::Options options;
  options.infix = kTemporaryInfix;
  options.mode = has_old_file ? old_file.st_mode & 07777 : 0644;
  options.owner = has_old_file ? &old_file : nullptr;
  options.reclaim_leftovers = true;
  return file->create(target, options);
}

namespace {

// Moves the finished temporary file to a fresh "<path>.new-XXXXXX" beside the
// changed file; sets `beside` to that name.
std::string put_beside(TemporaryFile& file, std::string& beside) {
  const std::string directory = directory_of(file.path());
  beside = file.path() + ".new-XXXXXX";
  // mkostemp claims a name that nothing else had; the rename then replaces
  // only that empty file of this save's own.
  int placeholder = mkostemp(beside.data(), O_CLOEXEC);
  if (placeholder < 0) return errno_failure("cannot create a file in", directory);
  close(placeholder);
  if (rename(file.name().c_str(), beside.c_str()) != 0) {
    std::string error = errno_failure("cannot rename the temporary file in", directory);
    unlink(beside.c_str());
    return error;
  }
  // The copy beside is the run's only record: worth the directory's sync,
  // though a failed one leaves it there all the same.
  fsync(file.directory_fd());
  file.keep();
  return "";
}

}  // namespace

Replaced finish_replacement(TemporaryFile& file, const FileIdentity* expected) {
  Replaced result;
  // What goes beside a changed file holds what was read from the old one, so
  // it may be no more readable than that was, whatever stands there now. A
  // file that is replaced had that owner and mode already.
  if (expected != nullptr && expected->state == FileIdentity::State::present) {
    result.message = keep_owner(file.fd(), expected->owner, expected->group);
    if (result.message.empty() && fchmod(file.fd(), expected->mode) != 0) {
      result.message = errno_failure("cannot set the file's permissions");
    }
  }
  if (result.message.empty()) result.message = file.finish_writing();
  // Looked at last, after everything slow: the window in which an edit can
  // still be overwritten is as short as it can be made.
  if (result.message.empty() && expected != nullptr &&
      !same_file(identify_file(file.path()), *expected)) {
    std::string beside;
    result.message = put_beside(file, beside);
    if (result.message.empty()) {
      file.discard();
      return {ReplaceStatus::kept_changed, beside};
    }
  }
  if (result.message.empty()) result = file.commit();
  file.discard();
  return result;
}

Replaced replace_file(const std::string& path, std::string_view content) {
  TemporaryFile file;
  std::string error = begin_replacement(path, &file);
  if (error.empty()) error = write_all(file.fd(), content);
  if (!error.empty()) return {ReplaceStatus::not_replaced, error};
  return finish_replacement(file, nullptr);
}

Locked ReplaceLock::take(const std::string& path) {
  release();
  // Beside the path as given, not where a link at it leads: the lock file
  // stays in the settings directory, whatever the file there is.
  const std::string lock_path = path + ".lock";
  Locked locked;
  int fd = open_lock_file(lock_path, locked.message);
  if (fd < 0) return locked;
  // A holder that is gone by the time the kernel's table is read has just
  // let go: the lock is tried again.
  locked.status = LockStatus::in_use;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return {LockStatus::held, ""};
    }
    if (errno != EWOULDBLOCK) {
      locked = {LockStatus::unusable, errno_failure("cannot lock", lock_path)};
      break;
    }
    pid_t holder = flock_holder(fd);
    locked.message =
        holder > 0 ? "in use by process " + std::to_string(holder) : "in use by another process";
    if (holder > 0) break;
  }
  close(fd);
  return locked;
}

void ReplaceLock::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace tolvo
