// Replacing a file so that it holds either its old content or the new one,
// never a mix or a truncated copy, even on a full disk or a crash.
#pragma once

#include <string>
#include <string_view>

namespace tolvo {

// Writes `content` to a temporary file beside `path`, syncs it and renames it
// over `path`, then syncs the directory. An existing file keeps its permission
// bits, owner and group; a new one gets 0644, and missing directories are
// created with 0755. Returns "" on success; otherwise what failed and why, e.g.
// "cannot write: No space left on device". On failure `path` is unchanged and
// no temporary file is left behind; a leftover "<path>.tmp-XXXXXX" of an
// earlier save that was killed is removed. A symbolic link at `path` is
// followed, and the file it names is replaced; the link stays.
std::string replace_file(const std::string& path, std::string_view content);

// A file written in pieces under a temporary name beside `path`, and put in
// its place only once it is whole (what replace_file does with one piece).
struct TemporaryFile {
  std::string path;       // where it goes
  std::string temporary;  // "<path><infix>XXXXXX"
  int fd = -1;
};

// Creates the temporary file, mode 0600, in `path`'s directory, which must
// exist. Returns "" or e.g. "cannot create a temporary file in DIR: reason".
std::string create_temporary(const std::string& path, std::string_view infix, TemporaryFile* file);
// Writes all of `content`, going on after an interrupted write.
std::string write_all(int fd, std::string_view content);
// Syncs and closes the temporary file, renames it over `path` and syncs the
// directory. The temporary file is removed when it could not be renamed.
std::string commit_temporary(TemporaryFile& file);
// Closes and removes the temporary file, for a write that is given up.
void discard_temporary(TemporaryFile& file);

}  // namespace tolvo
