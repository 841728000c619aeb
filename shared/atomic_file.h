// Replacing a file so that it holds either its old content or the new one,
// never a mix or a truncated copy, even on a full disk or a crash.
#pragma once

#include <string>
#include <string_view>

#include "shared/errno_text.h"
#include "shared/file_identity.h"
#include "shared/full_write.h"
#include "shared/paths.h"
#include "shared/temporary_file.h"

namespace tolvo {

// Where kept content goes beside `path`: one fixed name, so that each copy
// replaces the one before and they never pile up.
std::string beside_path(const std::string& path);

// Writes `content` beside `path`, syncs it and renames it over `path`, then
// syncs the directory, so that `path` never holds a mix or a truncated copy.
// An existing file keeps its permission bits, owner and group; a new one gets
// 0644, and missing directories are created with 0755. Every failure but the
// directory's sync leaves `path` unchanged and no temporary file behind. A
// killed save's leftover "<path>.tmp-XXXXXX" is removed; a live save's is not.
// A symbolic link at `path` is followed as follow_links follows it, and the
// file it names is replaced.
[[nodiscard]] Replaced replace_file(const std::string& path, std::string_view content);

// replace_file in steps, for content written straight to `file.fd()`: begin
// follows the links, looks at the old file (any error but ENOENT refuses),
// creates missing directories and the temporary file with the owner and mode
// of the file in place then, which a change made meanwhile by the
// administrator gives. finish syncs it and renames it over the file, unless
// `expected` is given and the file in place no longer holds what it held:
// then the file is kept, and the new content goes to beside_path(path),
// which `kept_path` names, replacing the copy of an earlier save, with the
// owner, group and mode of the file that `expected` describes (or those of a
// new file); with `write_copy` false it is dropped (kept_changed_no_copy).
// Whatever fails, no temporary file is left behind.
[[nodiscard]] std::string begin_replacement(const std::string& path, TemporaryFile* file);
[[nodiscard]] Replaced finish_replacement(TemporaryFile& file, const FileIdentity* expected,
                                          bool write_copy = true);

// For content that must not replace the file at `path` (one that could not be
// used as it is): begin creates the temporary file beside `path` as given, no
// link followed; finish puts it at beside_path(path), as finish_replacement
// does for a changed file, with the owner, group and mode of the file that
// `read` describes (kept_changed, `kept_path` naming the copy).
[[nodiscard]] std::string begin_beside(const std::string& path, TemporaryFile* file);
[[nodiscard]] Replaced finish_beside(TemporaryFile& file, const FileIdentity* read);

}  // namespace tolvo
