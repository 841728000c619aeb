#include "shared/replace_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "shared/errno_text.h"
#include "shared/paths.h"
#include "shared/temporary_file.h"

namespace tolvo {

std::optional<pid_t> flock_holder_in(std::istream& locks, const std::string& file) {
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
  return std::nullopt;
}

namespace {

// How often ReplaceLock::take looks at the lock file again: after a holder
// that it could not find, or a file that changed under it.
constexpr int kLockRounds = 5;

// The process that holds a flock on the file open at `fd`, from the kernel's
// table of locks; none when that cannot be told (no /proc, or a holder
// outside this process's pid namespace).
std::optional<pid_t> flock_holder(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return std::nullopt;
  // The kernel names the file "major:minor:inode", the device in hex.
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  std::ifstream locks("/proc/locks");
  return flock_holder_in(locks, file);
}

// A lock file that no one but this user can ever have opened: anything else
// may be open, and so be locked, by someone else for as long as they like.
bool is_private_lock(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
         (status.st_mode & 07777) == 0600 && status.st_nlink == 1;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The user that the process `pid` runs as, from the owner of its /proc
// entry; none when that cannot be told.
std::optional<uid_t> process_user(pid_t pid) {
  struct stat status {};
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &status) != 0) return std::nullopt;
  return status.st_uid;
}

// Whether the lock's holder is known to run as another user than this one
// (and than `also`, when given).
bool held_by_stranger(std::optional<pid_t> holder, std::optional<uid_t> also = std::nullopt) {
  const std::optional<uid_t> user = holder ? process_user(*holder) : std::nullopt;
  return user && *user != geteuid() && user != also;
}

std::string in_use_by(std::optional<pid_t> holder) {
  return holder ? "in use by process " + std::to_string(*holder) : "in use by another process";
}

// What to do with a lock file that is not private.
enum class Claim { replace, again, refused };

// Before a lock file that is not private is replaced, it is locked itself
// where it can be, and found still at its path: runs that meet it together
// then replace it one at a time, and the later ones find the new file. One
// that is held is replaced only when its holder is a user with no business
// with it (neither this user nor the file's owner, who may share the
// directory and run in it): someone who opened it while it was not private.
// Otherwise it is in use, or unusable when its owner is another user and it
// cannot be opened to tell. `old_fd` keeps it locked until it is replaced.
struct Claimed {
  Claim claim = Claim::again;
  int old_fd = -1;  // the old file, open and maybe locked, for the caller to close
  Locked locked;    // why it is not held, when the claim found a reason
};
Claimed claim_lock_file(const std::string& lock_path, const struct stat& named) {
  Claimed claimed;
  // A link or a device node: nothing to lock it by.
  if (!S_ISREG(named.st_mode) && !S_ISFIFO(named.st_mode)) return {Claim::replace, -1, {}};
  claimed.old_fd = open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (claimed.old_fd < 0) {
    // Gone or replaced meanwhile.
    if (errno == ENOENT || errno == ELOOP) return claimed;
    if (named.st_uid == geteuid()) return {Claim::replace, -1, {}};
    claimed.locked = {LockStatus::unusable, errno_failure("cannot open the lock file", lock_path)};
    claimed.claim = Claim::refused;
    return claimed;
  }
  struct stat opened {};
  if (fstat(claimed.old_fd, &opened) != 0 || !same_inode(opened, named)) return claimed;
  if (flock(claimed.old_fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat now {};
    if (lstat(lock_path.c_str(), &now) == 0 && same_inode(now, named))
      claimed.claim = Claim::replace;
    return claimed;
  }
  claimed.claim = Claim::replace;
  if (errno != EWOULDBLOCK) return claimed;
  const std::optional<pid_t> holder = flock_holder(claimed.old_fd);
  if (held_by_stranger(holder, named.st_uid)) return claimed;
  claimed.locked = {LockStatus::in_use, in_use_by(holder)};
  claimed.claim = holder ? Claim::refused : Claim::again;
  return claimed;
}

// What an attempt at the lock came to: held, or look again, or done with `locked`.
enum class LockStep { held, again, failed };

// Puts a fresh lock file, mode 0600 and already locked by this process, at
// `lock_path`: in place of nothing, or of the file `replaced` that was
// looked at there. Another run that replaced it first wins: the exchange
// tells whose file was displaced, and one that is not `replaced` goes back
// (two runs that replace a file held by someone else at the same moment
// settle so; the file that nobody holds is claimed first, see
// claim_lock_file). Since the new file is locked before anyone can open it
// by name, no one who opens it in between can hold it. On `held`, `fd` is
// the lock.
struct LockAttempt {
  LockStep step = LockStep::again;
  int fd = -1;    // the lock, when held
  Locked locked;  // why it is not held, when the attempt found a reason
};
LockAttempt install_lock_file(const std::string& path, const std::string& lock_path,
                              const struct stat* replaced) {
  const std::string directory = directory_of(lock_path);
  LockedTemporary created = create_locked_temporary(path, kTemporaryInfix);
  if (!created.error.empty() && errno == ENOENT && replaced == nullptr) {
    const std::string error = make_directories(directory);
    if (!error.empty() && error.starts_with("cannot create directory"))
      return {LockStep::failed, -1, {LockStatus::unusable, error}};
    if (error.empty()) created = create_locked_temporary(path, kTemporaryInfix);
  }
  if (!created.error.empty()) {
    return {LockStep::failed,
            -1,
            {LockStatus::unusable, errno_failure("cannot create the lock file", lock_path)}};
  }
  const std::string& temporary = created.name;
  const int fd = created.fd;
  auto give_up = [&](LockStep step, Locked locked = {}) {
    unlink(temporary.c_str());
    close(fd);
    return LockAttempt{step, -1, std::move(locked)};
  };
  if (fchmod(fd, 0600) != 0) {
    return give_up(LockStep::failed,
                   {LockStatus::unusable, errno_failure("cannot create the lock file", lock_path)});
  }
  const int flags = replaced == nullptr ? RENAME_NOREPLACE : RENAME_EXCHANGE;
  int renamed = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, lock_path.c_str(), flags);
  if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without these flags: a hard link never replaces a file,
    // and a rename replaces it without saying what it displaced.
    renamed = replaced == nullptr ? link(temporary.c_str(), lock_path.c_str())
                                  : rename(temporary.c_str(), lock_path.c_str());
    if (renamed == 0 && replaced == nullptr) unlink(temporary.c_str());
    if (renamed == 0) return {LockStep::held, fd, {}};
  }
  if (renamed != 0) {
    // Someone made the file, or removed the one looked at, meanwhile.
    if (errno == EEXIST || errno == ENOENT) return give_up(LockStep::again);
    return give_up(LockStep::failed, {LockStatus::unusable,
                                      errno_failure("cannot replace the lock file", lock_path)});
  }
  if (replaced == nullptr) return {LockStep::held, fd, {}};
  struct stat displaced {};
  if (lstat(temporary.c_str(), &displaced) == 0 && same_inode(displaced, *replaced)) {
    unlink(temporary.c_str());
    return {LockStep::held, fd, {}};
  }
  // Another run put its own file there first, which it may hold: back it goes.
  if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, lock_path.c_str(), RENAME_EXCHANGE) != 0) {
    return give_up(LockStep::failed, {LockStatus::unusable,
                                      errno_failure("cannot replace the lock file", lock_path)});
  }
  return give_up(LockStep::again);
}

}  // namespace

Locked ReplaceLock::take(const std::string& path) {
  release();
  // Beside the path as given, not where a link at it leads: the lock file
  // stays in the settings directory, whatever the file there is.
  const std::string lock_path = path + ".lock";
  Locked locked{LockStatus::unusable, ""};
  // The usual protocol: open, lock, then make sure that the file locked is
  // still the one at the path; a file replaced in between is let go and the
  // look starts again. A holder that is gone by the time the kernel's table
  // is read has just let go: the lock is tried again too.
  for (int attempt = 0; attempt < kLockRounds; ++attempt) {
    int fd = -1;
    struct stat named {};
    LockStep step = LockStep::again;
    // Takes on what an attempt found, keeping an earlier round's reason when it found none.
    auto take_on = [&](LockAttempt tried) {
      step = tried.step;
      fd = tried.fd;
      if (!tried.locked.message.empty()) locked = std::move(tried.locked);
    };
    if (lstat(lock_path.c_str(), &named) != 0) {
      if (errno != ENOENT)
        return {LockStatus::unusable, errno_failure("cannot open the lock file", lock_path)};
      take_on(install_lock_file(path, lock_path, nullptr));
    } else if (S_ISDIR(named.st_mode)) {
      errno = EISDIR;
      return {LockStatus::unusable, errno_failure("cannot use the lock file", lock_path)};
    } else if (!is_private_lock(named)) {
      Claimed claimed = claim_lock_file(lock_path, named);
      if (!claimed.locked.message.empty()) locked = std::move(claimed.locked);
      if (claimed.claim == Claim::replace) take_on(install_lock_file(path, lock_path, &named));
      if (claimed.claim == Claim::refused) step = LockStep::failed;
      // Locked up to here, so that no other run replaces it meanwhile.
      if (claimed.old_fd >= 0) close(claimed.old_fd);
    } else {
      fd = open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno != ENOENT && errno != ELOOP) {
        return {LockStatus::unusable, errno_failure("cannot open the lock file", lock_path)};
      }
      struct stat opened {};
      if (fd >= 0 && (fstat(fd, &opened) != 0 || !same_inode(opened, named))) {
        close(fd);
        fd = -1;
      }
      if (fd >= 0 && between_open_and_lock_ != nullptr) between_open_and_lock_(lock_path);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        step = LockStep::held;
      } else if (fd >= 0 && errno != EWOULDBLOCK) {
        locked = {LockStatus::unusable, errno_failure("cannot lock", lock_path)};
        step = LockStep::failed;
      } else if (fd >= 0) {
        // Whoever else holds a private file of this user's opened it while it
        // was not private: the lock goes to a new file.
        const std::optional<pid_t> holder = flock_holder(fd);
        if (held_by_stranger(holder)) {
          close(fd);
          fd = -1;
          take_on(install_lock_file(path, lock_path, &named));
        } else {
          locked = {LockStatus::in_use, in_use_by(holder)};
          step = holder ? LockStep::failed : LockStep::again;
        }
      }
    }
    if (step == LockStep::held) {
      struct stat locked_file {};
      struct stat now_named {};
      if (fstat(fd, &locked_file) == 0 && lstat(lock_path.c_str(), &now_named) == 0 &&
          same_inode(locked_file, now_named)) {
        fd_ = fd;
        return {LockStatus::held, ""};
      }
    }
    if (fd >= 0) close(fd);
    if (step == LockStep::failed) return locked;
  }
  if (locked.message.empty()) {
    errno = EAGAIN;
    locked = {LockStatus::unusable, errno_failure("cannot lock", lock_path)};
  }
  return locked;
}

void ReplaceLock::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace tolvo
