#include "record/growing_scenario.h"

namespace tolvo::record {
namespace {

constexpr char kCommentToTheEnd[] = "/*";

bool crosses_a_page(uint64_t offset, uint64_t size) {
  return size > 0 &&
         offset / GrowingScenario::kPage != (offset + size - 1) / GrowingScenario::kPage;
}

}  // namespace

std::vector<FileWrite> GrowingScenario::add(std::string& text, const std::string& closing) {
  std::vector<FileWrite> writes;
  if (size() == 0) {
    writes.push_back({0, kCommentToTheEnd});
    tail_size_ = sizeof kCommentToTheEnd - 1;
  }
  const bool last = closing.empty();
  const uint64_t length = text.size();
  const uint64_t tail = last ? 0 : closing.size() + sizeof kCommentToTheEnd - 1;
  // Blanks before the closing text keep it within one page, so that the next
  // text can write over it at once, and make the new text at least as long as
  // the tail it replaces. A tail longer than a page (a hundred presence
  // steps) cannot be kept within one.
  uint64_t blanks = 0;
  for (;;) {
    const uint64_t tail_at = text_end_ + length + blanks;
    if (length + blanks + tail < tail_size_) {
      blanks += tail_size_ - (length + blanks + tail);
    } else if (tail <= kPage && crosses_a_page(tail_at, tail)) {
      blanks += kPage - tail_at % kPage;
    } else {
      break;
    }
  }
  text.append(blanks, ' ');
  if (!last) text.append(closing).append(kCommentToTheEnd);

  const std::string_view next = text;
  // Inside the comment first, then over the tail.
  if (next.size() > tail_size_) writes.push_back({size(), next.substr(tail_size_)});
  writes.push_back({text_end_, next.substr(0, tail_size_)});
  text_end_ += last ? length : length + blanks;
  tail_size_ = tail;
  return writes;
}

}  // namespace tolvo::record
