#include "shared/file_identity.h"

#include "shared/config_file.h"

namespace tolvo {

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

}  // namespace tolvo
