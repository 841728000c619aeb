/*
 * Turns arbitrary bytes into text that fits on one line by writing unwanted bytes as
 * four-character escapes. Both printable and printable_utf8 build their result byte by byte
 * through append_escaped; the latter also asks utf8_length which high bytes form a character.
 * printable_excerpt cuts the input first and hands the rest to printable.
 */
#include "shared/printable.h"

namespace tolvo {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_escaped(unsigned char byte, std::string& shown) {
  shown += "\\x";
  shown += kHexDigits[byte >> 4];
  shown += kHexDigits[byte & 0xf];
}

// The length of the valid UTF-8 character that `text` starts with (its first
// byte 0x80 or above), or 0: no overlong forms, no surrogates, nothing past
// U+10FFFF.
size_t utf8_length(std::string_view text) {
  const auto byte = [&](size_t index) { return static_cast<unsigned char>(text[index]); };
  // Reads the first byte unchecked, so `text` must not be empty.
  const unsigned char first = byte(0);
  size_t length = 0;
  // Only the second byte's range depends on the first: after 0xe0 it starts at 0xa0, so the
  // overlong e0 80 80 fails, and after 0xed it ends at 0x9f, so the surrogate ed a0 80 fails.
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    if (first == 0xe0) low = 0xa0;
    if (first == 0xed) high = 0x9f;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    if (first == 0xf0) low = 0x90;
    if (first == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The size is tested first, which keeps byte(1) and the loop below inside `text`.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t index = 2; index < length; ++index) {
    if (byte(index) < 0x80 || byte(index) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    // Where char is signed, 0xc3 would be negative and pass for a control character without this
    // cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      shown += c;
      continue;
    }
    append_escaped(byte, shown);
  }
  return shown;
}

std::string printable_utf8(std::string_view text, size_t max_bytes) {
  static constexpr std::string_view kCutMark = "\xe2\x80\xa6";  // …
  std::string shown;
  size_t fits = 0;  // how much of `shown` leaves room for the mark
  size_t index = 0;
  while (index < text.size()) {
    const auto byte = static_cast<unsigned char>(text[index]);
    size_t length = 1;
    if (byte < 0x20 || byte == 0x7f) {
      append_escaped(byte, shown);
    } else if (byte < 0x80) {
      shown += text[index];
    } else if ((length = utf8_length(text.substr(index))) > 0) {
      shown += text.substr(index, length);
    } else {
      // utf8_length left 0 here; the index must still move on by the one byte escaped.
      length = 1;
      append_escaped(byte, shown);
    }
    index += length;
    if (shown.size() > max_bytes) {
      shown.resize(fits);
      return shown += kCutMark;
    }
    // With max_bytes 10 and the three-byte mark, `fits` stops at 7, so "0123456789a" becomes
    // "0123456" and the mark.
    if (shown.size() + kCutMark.size() <= max_bytes) fits = shown.size();
  }
  return shown;
}

std::string printable_excerpt(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return printable(text);
  // text[cut] is the first byte dropped; while it is a continuation byte, the cut moves back. With
  // 199 letters and a two-byte character it goes from 200 to 199.
  size_t cut = kMaxQuotedBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return printable(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace tolvo
