#include "settings/atomic_file.h"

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

namespace {

// "what subject: reason", for the errno of the call that just failed.
std::string failure(const char* what, const std::string& subject = {}) {
  int error_number = errno;  // before anything here can change it
  std::string text = what;
  if (!subject.empty()) text += " " + subject;
  return text + ": " + std::strerror(error_number);
}

// The directory part of `path`: "." for a bare name, "/" for a file in the root.
std::string directory_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A new directory entry or a rename is durable only once its directory is synced.
std::string sync_directory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure("cannot open directory", directory);
  if (fsync(fd) != 0) {
    std::string error = failure("cannot sync directory", directory);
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
  if (made != 0) return errno == EEXIST ? "" : failure("cannot create directory", directory);
  // The mode is given exactly: the caller's umask is no reason for another.
  if (chmod(directory.c_str(), 0755) != 0) return failure("cannot create directory", directory);
  return sync_directory(parent);
}

// Gives the temporary file the old file's owner and group, as writing in place
// would keep them. Only root can give a file away; anyone else who may replace
// the file ends up owning the new one, which is no reason to fail the save.
std::string keep_owner(int fd, const struct stat& old_file) {
  if (old_file.st_uid == geteuid() && old_file.st_gid == getegid()) return "";
  if (fchown(fd, old_file.st_uid, old_file.st_gid) != 0 && errno != EPERM) {
    return failure("cannot set the file's owner");
  }
  return "";
}

// Fills the temporary file, which takes the old file's owner and permissions,
// or 0644 when there is none.
std::string fill_temporary(int fd, std::string_view content, const struct stat* old_file) {
  std::string error;
  if (old_file != nullptr) error = keep_owner(fd, *old_file);
  // After the owner: a change of owner clears the set-user-id and set-group-id bits.
  mode_t mode = old_file != nullptr ? old_file->st_mode & 07777 : 0644;
  if (error.empty() && fchmod(fd, mode) != 0) error = failure("cannot set the file's permissions");
  if (error.empty()) error = write_all(fd, content);
  return error;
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

void remove_leftover_temporaries(const std::string& directory, const std::string& file_name) {
  DIR* entries = opendir(directory.c_str());
  if (entries == nullptr) return;
  const std::string prefix = file_name + std::string(kTemporaryInfix);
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
std::string create_locked_temporary(const std::string& path, const std::string& directory,
                                    std::string& temporary, int& fd) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    temporary = path + std::string(kTemporaryInfix) + "XXXXXX";
    fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return failure("cannot create a temporary file in", directory);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (names_file(temporary, fd)) return "";
    } else if (errno != EWOULDBLOCK) {
      std::string error = failure("cannot lock the temporary file in", directory);
      unlink(temporary.c_str());
      close(fd);
      return error;
    }
    // A clean-up locked the file before this save did: it removes the name.
    close(fd);
  }
  errno = EBUSY;
  return failure("cannot create a temporary file in", directory);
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
    if (length < 0) return failure("cannot follow the link", path);
    if (static_cast<size_t>(length) == sizeof link) {
      errno = ENAMETOOLONG;
      return failure("cannot follow the link", path);
    }
    std::string next(link, static_cast<size_t>(length));
    target = next.starts_with('/') ? next : directory_of(target) + "/" + next;
  }
  errno = ELOOP;
  return failure("cannot follow the link", path);
}

// replace_file for a path that is not a symbolic link.
std::string replace_regular_file(const std::string& path, std::string_view content,
                                 bool* replaced) {
  std::string directory = directory_of(path);
  struct stat old_file {};
  bool has_old_file = stat(path.c_str(), &old_file) == 0;
  if (!has_old_file && errno == ENOENT) {
    std::string error = make_directories(directory);
    if (!error.empty()) return error;
  }
  TemporaryFile file;
  file.path = path;
  // Opened before anything is written: once the new file is renamed into
  // place, nothing but the directory's sync is left to fail.
  file.directory_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file.directory_fd < 0) return failure("cannot open directory", directory);

  remove_leftover_temporaries(directory, path.substr(path.find_last_of('/') + 1));
  std::string error = create_locked_temporary(path, directory, file.temporary, file.fd);
  if (!error.empty()) {
    close(file.directory_fd);
    return error;
  }
  // commit_temporary closes `fd` before the rename; this second descriptor
  // keeps the file's lock, and so keeps clean-ups away from it, up to then.
  int lock_fd = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
  if (lock_fd < 0) error = failure("cannot lock the temporary file in", directory);
  if (error.empty()) error = fill_temporary(file.fd, content, has_old_file ? &old_file : nullptr);
  if (error.empty()) {
    error = commit_temporary(file, replaced);
  } else {
    discard_temporary(file);
  }
  if (lock_fd >= 0) close(lock_fd);
  return error;
}

}  // namespace

std::string write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return failure("cannot write");
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  return "";
}

std::string create_temporary(const std::string& path, std::string_view infix, TemporaryFile* file) {
  const std::string directory = directory_of(path);
  file->path = path;
  file->temporary = path + std::string(infix) + "XXXXXX";
  file->fd = mkostemp(file->temporary.data(), O_CLOEXEC);
  if (file->fd < 0) return failure("cannot create a temporary file in", directory);
  // Opened now, so that once the file is renamed into place nothing but the
  // directory's sync is left to fail.
  file->directory_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file->directory_fd < 0) {
    std::string error = failure("cannot open directory", directory);
    discard_temporary(*file);
    return error;
  }
  return "";
}

std::string commit_temporary(TemporaryFile& file, bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  std::string error;
  if (fsync(file.fd) != 0) error = failure("cannot sync");
  if (close(file.fd) != 0 && error.empty()) error = failure("cannot close");
  file.fd = -1;
  if (error.empty() && rename(file.temporary.c_str(), file.path.c_str()) != 0) {
    error = failure("cannot replace the file");
  }
  if (!error.empty()) {
    discard_temporary(file);
    return error;
  }
  if (replaced != nullptr) *replaced = true;
  if (fsync(file.directory_fd) != 0)
    error = failure("cannot sync directory", directory_of(file.path));
  close(file.directory_fd);
  file.directory_fd = -1;
  return error;
}

void discard_temporary(TemporaryFile& file) {
  if (file.fd >= 0) close(file.fd);
  if (file.directory_fd >= 0) close(file.directory_fd);
  file.fd = -1;
  file.directory_fd = -1;
  unlink(file.temporary.c_str());
}

std::string replace_file(const std::string& path, std::string_view content, bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  std::string target;
  std::string error = follow_links(path, target);
  if (!error.empty()) return error;
  return replace_regular_file(target, content, replaced);
}

std::string ReplaceLock::take(const std::string& path) {
  release();
  std::string target;
  std::string error = follow_links(path, target);
  if (!error.empty()) return error;
  std::string directory = directory_of(target);
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    error = make_directories(directory);
    if (!error.empty()) return error;
    fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return failure("cannot open directory", directory);
  // A holder that is gone by the time the kernel's table is read has just
  // let go: the lock is tried again.
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return "";
    }
    if (errno != EWOULDBLOCK) {
      error = failure("cannot lock directory", directory);
      break;
    }
    pid_t holder = flock_holder(fd);
    error =
        holder > 0 ? "in use by process " + std::to_string(holder) : "in use by another process";
    if (holder > 0) break;
  }
  close(fd);
  return error;
}

void ReplaceLock::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace tolvo
