#include "shared/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "shared/config_file.h"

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
// would keep them. The file's own are compared, not this process's: a file
// made in a set-group-id directory has the directory's group. Only root can
// give a file away; anyone else who may replace the file ends up owning the
// new one, which is no reason to fail the save, yet still keeps the group
// when it is one of theirs.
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

// How often ReplaceLock::take looks at the lock file again: after a holder
// that it could not find, or a file that changed under it.
constexpr int kLockRounds = 5;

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
// entry; false when that cannot be told.
bool process_user(pid_t pid, uid_t& user) {
  struct stat status {};
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &status) != 0) return false;
  user = status.st_uid;
  return true;
}

std::string in_use_by(pid_t holder) {
  return holder > 0 ? "in use by process " + std::to_string(holder) : "in use by another process";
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
Claim claim_lock_file(const std::string& lock_path, const struct stat& named, int& old_fd,
                      Locked& locked) {
  // A link or a device node: nothing to lock it by.
  if (!S_ISREG(named.st_mode) && !S_ISFIFO(named.st_mode)) return Claim::replace;
  old_fd = open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (old_fd < 0) {
    // Gone or replaced meanwhile.
    if (errno == ENOENT || errno == ELOOP) return Claim::again;
    if (named.st_uid == geteuid()) return Claim::replace;
    locked = {LockStatus::unusable, errno_failure("cannot open the lock file", lock_path)};
    return Claim::refused;
  }
  struct stat opened {};
  if (fstat(old_fd, &opened) != 0 || !same_inode(opened, named)) return Claim::again;
  if (flock(old_fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat now {};
    return lstat(lock_path.c_str(), &now) == 0 && same_inode(now, named) ? Claim::replace
                                                                         : Claim::again;
  }
  if (errno != EWOULDBLOCK) return Claim::replace;
  const pid_t holder = flock_holder(old_fd);
  uid_t user = 0;
  if (holder > 0 && process_user(holder, user) && user != geteuid() && user != named.st_uid) {
    return Claim::replace;
  }
  locked = {LockStatus::in_use, in_use_by(holder)};
  return holder > 0 ? Claim::refused : Claim::again;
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
LockStep install_lock_file(const std::string& path, const std::string& lock_path,
                           const struct stat* replaced, int& fd, Locked& locked) {
  const std::string directory = directory_of(lock_path);
  std::string temporary;
  std::string error = create_locked_temporary(path, kTemporaryInfix, directory, temporary, fd);
  if (!error.empty() && errno == ENOENT && replaced == nullptr) {
    error = make_directories(directory);
    if (error.empty()) {
      error = create_locked_temporary(path, kTemporaryInfix, directory, temporary, fd);
    }
    if (!error.empty() && error.starts_with("cannot create directory")) {
      locked = {LockStatus::unusable, error};
      return LockStep::failed;
    }
  }
  if (!error.empty()) {
    locked = {LockStatus::unusable, errno_failure("cannot create the lock file", lock_path)};
    return LockStep::failed;
  }
  auto give_up = [&](LockStep step) {
    unlink(temporary.c_str());
    close(fd);
    fd = -1;
    return step;
  };
  if (fchmod(fd, 0600) != 0) {
    locked = {LockStatus::unusable, errno_failure("cannot create the lock file", lock_path)};
    return give_up(LockStep::failed);
  }
  const int flags = replaced == nullptr ? RENAME_NOREPLACE : RENAME_EXCHANGE;
  int renamed = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, lock_path.c_str(), flags);
  if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without these flags: a hard link never replaces a file,
    // and a rename replaces it without saying what it displaced.
    renamed = replaced == nullptr ? link(temporary.c_str(), lock_path.c_str())
                                  : rename(temporary.c_str(), lock_path.c_str());
    if (renamed == 0 && replaced == nullptr) unlink(temporary.c_str());
    if (renamed == 0) return LockStep::held;
  }
  if (renamed != 0) {
    // Someone made the file, or removed the one looked at, meanwhile.
    if (errno == EEXIST || errno == ENOENT) return give_up(LockStep::again);
    locked = {LockStatus::unusable, errno_failure("cannot replace the lock file", lock_path)};
    return give_up(LockStep::failed);
  }
  if (replaced == nullptr) return LockStep::held;
  struct stat displaced {};
  if (lstat(temporary.c_str(), &displaced) == 0 && same_inode(displaced, *replaced)) {
    unlink(temporary.c_str());
    return LockStep::held;
  }
  // Another run put its own file there first, which it may hold: back it goes.
  if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, lock_path.c_str(), RENAME_EXCHANGE) != 0) {
    locked = {LockStatus::unusable, errno_failure("cannot replace the lock file", lock_path)};
    return give_up(LockStep::failed);
  }
  return give_up(LockStep::again);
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

FileIdentity identify_file(const std::string& path, size_t max_bytes) {
  FileIdentity identity;
  struct stat status {};
  const FileRead read = read_regular_file(path, max_bytes, identity.content, &status);
  if (read.status == FileRead::Status::missing) identity.state = FileIdentity::State::missing;
  if (read.status != FileRead::Status::read) return identity;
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
  // Not the times: a file system that counts whole seconds shows an edit made
  // within the second of the read with the times and size of the file read.
  return a.state == State::missing || a.content == b.content;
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
  synced_ = false;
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

std::string beside_path(const std::string& path) { return path + ".new-run"; }

namespace {

// Copies under fresh names, "<file>.new-XXXXXX", as saves once made them,
// are older than the one at beside_path and would otherwise stay for ever.
constexpr std::string_view kOldCopyInfix = ".new-";
constexpr size_t kOldCopyRandomChars = 6;

void remove_old_copies(const std::string& directory, const std::string& prefix) {
  DIR* entries = opendir(directory.c_str());
  if (entries == nullptr) return;
  while (const dirent* entry = readdir(entries)) {
    std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + kOldCopyRandomChars || !name.starts_with(prefix)) continue;
    std::string_view random = name.substr(prefix.size());
    if (!std::all_of(random.begin(), random.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
      continue;
    }
    std::string old_copy = directory + "/" + std::string(name);
    struct stat status {};
    if (lstat(old_copy.c_str(), &status) == 0 && S_ISREG(status.st_mode)) unlink(old_copy.c_str());
  }
  closedir(entries);
}

// Gives the copy beside the owner, group and mode of the file that its table
// was read from, since it holds what that file held, or, when none was read,
// those of a new file in the directory.
std::string give_copy_owner(int fd, int directory_fd, const FileIdentity* read) {
  if (read != nullptr && read->state == FileIdentity::State::present) {
    std::string error = keep_owner(fd, read->owner, read->group);
    if (error.empty() && fchmod(fd, read->mode) != 0)
      error = errno_failure("cannot set the file's permissions");
    return error;
  }
  struct stat directory {};
  if (fstat(directory_fd, &directory) != 0) return errno_failure("cannot set the file's owner");
  std::string error =
      keep_owner(fd, geteuid(), (directory.st_mode & S_ISGID) != 0 ? directory.st_gid : getegid());
  if (error.empty() && fchmod(fd, 0644) != 0)
    error = errno_failure("cannot set the file's permissions");
  return error;
}

// Puts the temporary file at beside_path, over an earlier copy, which a
// rename replaces whole: kept_changed with that path, or what failed.
Replaced put_copy(TemporaryFile& file, const FileIdentity* read) {
  const std::string directory = directory_of(file.path());
  const std::string beside = beside_path(file.path());
  std::string error = give_copy_owner(file.fd(), file.directory_fd(), read);
  // Once more after the owner and mode, which are the copy's protection.
  if (error.empty()) error = file.sync();
  if (error.empty()) error = file.finish_writing();
  if (error.empty() && rename(file.name().c_str(), beside.c_str()) != 0)
    error = errno_failure("cannot put the run's settings in", beside);
  if (!error.empty()) {
    file.discard();
    return {ReplaceStatus::not_replaced, error};
  }
  // The copy beside is the run's only record: worth the directory's sync,
  // though a failed one leaves it there all the same.
  fsync(file.directory_fd());
  file.keep();
  file.discard();
  remove_old_copies(directory, file.path().substr(file.path().find_last_of('/') + 1) +
                                   std::string(kOldCopyInfix));
  return {ReplaceStatus::kept_changed, beside};
}

}  // namespace

Replaced finish_replacement(TemporaryFile& file, const FileIdentity* expected, bool write_copy) {
  if (expected != nullptr) {
    // Synced before the look, so that the look comes after everything slow
    // and the window in which an edit can still be overwritten is as short as
    // it can be made.
    const std::string error = file.sync();
    if (!error.empty()) {
      file.discard();
      return {ReplaceStatus::not_replaced, error};
    }
    // Read no further than the old content: a file that grew is changed.
    if (!same_file(identify_file(file.path(), expected->content.size()), *expected)) {
      if (write_copy) return put_copy(file, expected);
      file.discard();
      return {ReplaceStatus::kept_changed_no_copy, ""};
    }
  }
  Replaced result = file.commit();
  file.discard();
  return result;
}

std::string begin_beside(const std::string& path, TemporaryFile* file) {
  TemporaryFile::Options options;
  options.infix = kTemporaryInfix;
  options.reclaim_leftovers = true;
  return file->create(path, options);
}

Replaced finish_beside(TemporaryFile& file, const FileIdentity* read) {
  return put_copy(file, read);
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
  Locked locked{LockStatus::unusable, ""};
  // The usual protocol: open, lock, then make sure that the file locked is
  // still the one at the path; a file replaced in between is let go and the
  // look starts again. A holder that is gone by the time the kernel's table
  // is read has just let go: the lock is tried again too.
  for (int attempt = 0; attempt < kLockRounds; ++attempt) {
    int fd = -1;
    struct stat named {};
    LockStep step = LockStep::again;
    if (lstat(lock_path.c_str(), &named) != 0) {
      if (errno != ENOENT)
        return {LockStatus::unusable, errno_failure("cannot open the lock file", lock_path)};
      step = install_lock_file(path, lock_path, nullptr, fd, locked);
    } else if (S_ISDIR(named.st_mode)) {
      errno = EISDIR;
      return {LockStatus::unusable, errno_failure("cannot use the lock file", lock_path)};
    } else if (!is_private_lock(named)) {
      int old_fd = -1;
      const Claim claim = claim_lock_file(lock_path, named, old_fd, locked);
      if (claim == Claim::replace) step = install_lock_file(path, lock_path, &named, fd, locked);
      if (claim == Claim::refused) step = LockStep::failed;
      // Locked up to here, so that no other run replaces it meanwhile.
      if (old_fd >= 0) close(old_fd);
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
        const pid_t holder = flock_holder(fd);
        uid_t user = 0;
        if (holder > 0 && process_user(holder, user) && user != geteuid()) {
          close(fd);
          fd = -1;
          step = install_lock_file(path, lock_path, &named, fd, locked);
        } else {
          locked = {LockStatus::in_use, in_use_by(holder)};
          step = holder > 0 ? LockStep::failed : LockStep::again;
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
