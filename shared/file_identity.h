// What stood at a path when it was read, so that a later look can tell
// whether anyone changed it since.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>

namespace tolvo {

// The bytes decide: an editor that saves by renaming, a rewrite in place
// within one tick of a file system's clock and the removal of the file are
// changes; a touch, a chmod, a chown or a rewrite with the same bytes are not,
// so what the file holds is compared whenever the file is still there.
struct FileIdentity {
  enum class State { missing, present, unknown };
  State state = State::unknown;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  mode_t mode = 0;  // the permission bits
  uid_t owner = 0;
  gid_t group = 0;
  std::string content;  // the bytes it held, when present
};

// The most of a file that identify_file keeps by default: as much as the
// settings loader reads.
constexpr size_t kMaxIdentifiedBytes = size_t{16} << 20;

// The identity of the file at `path`, links followed, with its bytes:
// `missing` for ENOENT, `unknown` when it cannot be told or read whole (not a
// regular file, unreadable, larger than `max_bytes`), which no later identity
// matches.
FileIdentity identify_file(const std::string& path, size_t max_bytes = kMaxIdentifiedBytes);
// Whether two looks found the same content: both missing, or both present
// with the same bytes, whatever the metadata.
bool same_file(const FileIdentity& a, const FileIdentity& b);

}  // namespace tolvo
