#include "shared/errno_text.h"

#include <cerrno>
#include <cstring>

namespace tolvo {

std::string errno_failure(const char* what, const std::string& subject) {
  int error_number = errno;  // before anything here can change it
  std::string text = what;
  if (!subject.empty()) text += " " + subject;
  return text + ": " + std::strerror(error_number);
}

}  // namespace tolvo
