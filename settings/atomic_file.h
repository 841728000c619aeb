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

}  // namespace tolvo
