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

namespace tolvo {

// The most of a token or a path that an error line quotes: far above any
// real one, and a bound on what a hostile file can put into one line.
constexpr size_t kMaxQuotedBytes = 200;

// `text` as printable() shows it, cut after its first kMaxQuotedBytes bytes
// (at the start of a UTF-8 character) and then marked "... (N bytes)", N
// being its whole length, so that the line stays one short line.
std::string printable_excerpt(std::string_view text);

}  // namespace tolvo
