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

// printable(text) for a reader that takes UTF-8 only (the service manager's
// status): each byte that is not part of a valid UTF-8 character is written
// as \xHH too. Longer than `max_bytes`, it is cut at the end of a character
// or escape and ends in "…", the whole at most `max_bytes` long.
std::string printable_utf8(std::string_view text, size_t max_bytes);

// The most of a token or a path that an error line quotes: far above any
// real one, and a bound on what a hostile file can put into one line.
constexpr size_t kMaxQuotedBytes = 200;

// `text` as printable() shows it, cut after its first kMaxQuotedBytes bytes
// (at the start of a UTF-8 character) and then marked "... (N bytes)", N
// being its whole length, so that the line stays one short line.
std::string printable_excerpt(std::string_view text);

}  // namespace tolvo
