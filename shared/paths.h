// Paths: the directory part of one, the links at one followed, the
// directories on the way to one made.
#pragma once

#include <sys/stat.h>

#include <string>

namespace tolvo {

// The directory part of `path`: "." for a bare name, "/" for a file in the root.
std::string directory_of(const std::string& path);

// How follow_links treats the end of the links.
struct LinkFollowing {
  // A file to be made, not one to be used: a dangling link names the file to
  // create, and whatever keeps a step from being looked at is left for the
  // steps that use the path to report.
  bool end_may_be_missing = false;
  // The path that the messages name, "" for none.
  std::string named;
};

// Where the symbolic links in the last component of a path lead.
struct FollowedLinks {
  std::string target;     // the file at their end
  struct stat status {};  // what stands there; st_mode 0 when nothing does
  std::string error;      // what failed: "cannot follow the link[ NAMED]: reason"; "" when none
};

// Follows the links at `path` to the file that they name. Renaming over a
// link would put a regular file in its place and leave the file it names
// stale, so a replacement goes to that file. A link is followed only where the
// kernel's rule for sticky world-writable directories (fs.protected_symlinks)
// would follow it, whether or not the system turns the rule on: a link
// planted in /tmp by another user never leads a write elsewhere. Unless
// `how.end_may_be_missing`, a dangling link is refused too: what it names may
// have changed by the time the file is made.
[[nodiscard]] FollowedLinks follow_links(const std::string& path, const LinkFollowing& how = {});

// Creates `directory` and any missing parents, like mkdir -p, each with mode
// 0755 whatever the umask, and syncs the directory that each was made in.
[[nodiscard]] std::string make_directories(const std::string& directory);

}  // namespace tolvo
