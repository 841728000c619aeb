// The text of a failed call's errno, in the shape every failure message takes.
#pragma once

#include <string>

namespace tolvo {

// "what subject: reason", for the errno of the call that just failed.
[[nodiscard]] std::string errno_failure(const char* what, const std::string& subject = {});

}  // namespace tolvo
