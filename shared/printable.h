// Text from outside (device names, file paths) as a console or journal line
// shows it.
#pragma once

#include <string>
#include <string_view>

namespace tolvo {

// `text` with each control character (below 0x20, and 0x7f) written as \xHH,
// so that a name or path can neither end the line it is printed on nor send a
// terminal escape. Any other byte, a backslash included, is kept: text without
// control characters prints as it is.
std::string printable(std::string_view text);

}  // namespace tolvo
