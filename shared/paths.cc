#include "shared/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "shared/errno_text.h"

namespace tolvo {

std::string directory_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// As many links as the kernel follows in one path before it gives up.
constexpr int kMaxLinkHops = 40;

// Whether the kernel's rule lets this process follow the link whose status is
// `link` in the directory whose status is `directory`: only its owner's, or
// the directory owner's, whoever follows it, root included.
bool may_follow(const struct stat& link, const struct stat& directory) {
  if (link.st_uid == geteuid()) return true;
  if ((directory.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == directory.st_uid;
}

// A new directory entry is durable only once its directory is synced.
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

}  // namespace

FollowedLinks follow_links(const std::string& path, const LinkFollowing& how) {
  FollowedLinks followed{path, {}, ""};
  std::string& target = followed.target;
  struct stat& status = followed.status;
  auto failure = [&] {
    followed.error = errno_failure("cannot follow the link", how.named);
    return followed;
  };
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    if (lstat(target.c_str(), &status) != 0) {
      status = {};
      return how.end_may_be_missing ? followed : failure();
    }
    if (!S_ISLNK(status.st_mode)) return followed;
    struct stat directory {};
    if (stat(directory_of(target).c_str(), &directory) != 0) return failure();
    if (!may_follow(status, directory)) {
      followed.error = "cannot follow the link";
      if (!how.named.empty()) followed.error += " " + how.named;
      followed.error += ": it belongs to another user in a sticky directory";
      return followed;
    }
    char name[PATH_MAX];
    const ssize_t length = readlink(target.c_str(), name, sizeof name);
    if (length < 0) return failure();
    if (static_cast<size_t>(length) == sizeof name) {
      errno = ENAMETOOLONG;
      return failure();
    }
    const std::string next(name, static_cast<size_t>(length));
    const std::string link = target;
    target = next.starts_with('/') ? next : directory_of(target).append("/").append(next);
    // A link of /proc's, such as /dev/stdout's, may name a pipe or a
    // terminal that no path leads to: what the kernel finds there is told,
    // never written through.
    struct stat named {};
    if (lstat(target.c_str(), &named) != 0 && errno == ENOENT && stat(link.c_str(), &named) == 0 &&
        !S_ISREG(named.st_mode)) {
      status = named;
      return followed;
    }
  }
  errno = ELOOP;
  return failure();
}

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

}  // namespace tolvo
