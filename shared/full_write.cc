#include "shared/full_write.h"

#include <unistd.h>

#include <cerrno>

#include "shared/errno_text.h"

namespace tolvo {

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

std::string write_at(int fd, std::string_view content, off_t offset) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t written =
        pwrite(fd, content.data() + done, content.size() - done, offset + static_cast<off_t>(done));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_failure("cannot write");
    }
    done += static_cast<size_t>(written);
  }
  return "";
}

}  // namespace tolvo
