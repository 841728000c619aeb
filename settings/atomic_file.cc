#include "settings/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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
  if (mkdir(directory.c_str(), 0755) == 0) {
    // The mode is given exactly: the caller's umask is no reason for another.
    if (chmod(directory.c_str(), 0755) != 0) return failure("cannot create directory", directory);
    return sync_directory(directory_of(directory));
  }
  if (errno == EEXIST) return "";
  if (errno != ENOENT) return failure("cannot create directory", directory);
  std::string parent = directory_of(directory);
  if (parent == directory) return failure("cannot create directory", directory);
  std::string error = make_directories(parent);
  if (!error.empty()) return error;
  return make_directories(directory);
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

// Fills the temporary file. It takes the old file's owner and permissions,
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

// The temporary files are named "<file>.tmp-XXXXXX". A save that was killed
// before its rename leaves one behind; the next save removes such leftovers,
// so that repeated crashes do not pile them up. Best effort: a leftover that
// cannot be removed is harmless, since nothing ever reads it.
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
    if (lstat(leftover.c_str(), &status) == 0 && S_ISREG(status.st_mode)) unlink(leftover.c_str());
  }
  closedir(entries);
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
std::string replace_regular_file(const std::string& path, std::string_view content) {
  std::string directory = directory_of(path);
  struct stat old_file {};
  bool has_old_file = stat(path.c_str(), &old_file) == 0;
  if (!has_old_file && errno == ENOENT) {
    std::string error = make_directories(directory);
    if (!error.empty()) return error;
  }

  remove_leftover_temporaries(directory, path.substr(path.find_last_of('/') + 1));
  TemporaryFile file;
  std::string error = create_temporary(path, kTemporaryInfix, &file);
  if (!error.empty()) return error;
  error = fill_temporary(file.fd, content, has_old_file ? &old_file : nullptr);
  if (!error.empty()) {
    discard_temporary(file);
    return error;
  }
  return commit_temporary(file);
}

}  // namespace

std::string create_temporary(const std::string& path, std::string_view infix, TemporaryFile* file) {
  file->path = path;
  file->temporary = path + std::string(infix) + "XXXXXX";
  file->fd = mkostemp(file->temporary.data(), O_CLOEXEC);
  if (file->fd < 0) return failure("cannot create a temporary file in", directory_of(path));
  return "";
}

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

std::string commit_temporary(TemporaryFile& file) {
  std::string error;
  if (fsync(file.fd) != 0) error = failure("cannot sync");
  if (close(file.fd) != 0 && error.empty()) error = failure("cannot close");
  file.fd = -1;
  if (error.empty() && rename(file.temporary.c_str(), file.path.c_str()) != 0) {
    error = failure("cannot replace the file");
  }
  if (!error.empty()) {
    unlink(file.temporary.c_str());
    return error;
  }
  return sync_directory(directory_of(file.path));
}

void discard_temporary(TemporaryFile& file) {
  if (file.fd >= 0) close(file.fd);
  file.fd = -1;
  unlink(file.temporary.c_str());
}

std::string replace_file(const std::string& path, std::string_view content) {
  std::string target;
  std::string error = follow_links(path, target);
  if (!error.empty()) return error;
  return replace_regular_file(target, content);
}

}  // namespace tolvo
