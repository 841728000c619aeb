// Writes that go on until every byte is written.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tolvo {

// Writes all of `content` at the file's offset, going on after an interrupted
// or short write; "" or "cannot write: reason".
[[nodiscard]] std::string write_all(int fd, std::string_view content);
// The same at `offset`, the file's own offset left as it was.
[[nodiscard]] std::string write_at(int fd, std::string_view content, off_t offset);

}  // namespace tolvo
