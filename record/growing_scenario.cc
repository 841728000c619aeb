#include "record/growing_scenario.h"

#include <algorithm>
#include <utility>

namespace tolvo::record {
namespace {

constexpr char kCommentToTheEnd[] = "/*";

bool crosses_a_page(uint64_t offset, uint64_t size) {
  return size > 0 &&
         offset / GrowingScenario::kPage != (offset + size - 1) / GrowingScenario::kPage;
}

}  // namespace

std::vector<FileWrite> GrowingScenario::add(std::string text, std::string_view closing) {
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
  written_ = std::move(text);
  written_.append(blanks, ' ');
  if (!last) written_.append(closing).append(kCommentToTheEnd);

  const std::string_view next = written_;
  // Inside the comment first, then over the tail.
  if (next.size() > tail_size_) writes.push_back({size(), next.substr(tail_size_)});
  writes.push_back({text_end_, next.substr(0, tail_size_)});
  text_end_ += last ? length : length + blanks;
  tail_size_ = tail;
  return writes;
}

namespace {

// The recording's text begins with a "# " comment line, which a new file
// keeps as "/*" until it is whole.
constexpr char kFirstBytes[] = "# ";
// The least room for later steps: some eighty of them a page.
constexpr uint64_t kLeastRoom = 4 * GrowingScenario::kPage;

}  // namespace

std::vector<FileStep> RecordingLayout::add(ScenarioText& text, bool last) {
  if (!last && !text.presence_ahead() &&
      text.closing().size() + sizeof kCommentToTheEnd - 1 > GrowingScenario::kPage)
    return move_presence(text, last);
  std::vector<FileStep> steps;
  if (text.presence_ahead()) {
    steps_ = text.take_new_steps();
    if (!steps_.empty()) {
      if (crosses_a_page(room_at_, steps_.size()))
        room_at_ += GrowingScenario::kPage - room_at_ % GrowingScenario::kPage;
      if (room_at_ + steps_.size() > room_end_) return move_presence(text, last);
      steps.push_back({FileStep::Kind::write, room_at_, steps_});
      room_at_ += steps_.size();
    }
  }
  add_text(steps, text, last);
  return steps;
}

void RecordingLayout::add_text(std::vector<FileStep>& steps, ScenarioText& text, bool last) {
  if (last) text.finish();
  const std::string closing = last ? "" : text.closing();
  for (const FileWrite& write : layout_.add(text.take_text(), closing))
    steps.push_back({FileStep::Kind::write, write.offset, write.bytes});
}

std::vector<FileStep> RecordingLayout::move_presence(ScenarioText& text, bool last) {
  text.put_presence_ahead();
  room_size_ = std::max(kLeastRoom, 2 * room_size_);
  const uint64_t events_at = text.events_at();
  const uint64_t old_section = section_size_;
  const uint64_t old_end = layout_.text_end();
  section_ = text.presence_section(room_size_);
  section_size_ = section_.size();
  room_at_ = events_at + text.presence_size();
  room_end_ = room_at_ + room_size_;
  const uint64_t end = old_end - old_section + section_size_;

  std::vector<FileStep> steps;
  steps.push_back({FileStep::Kind::next_file});
  steps.push_back({FileStep::Kind::write, 0, kCommentToTheEnd});
  steps.push_back({FileStep::Kind::copy, 2, {}, 2, events_at - 2});
  steps.push_back({FileStep::Kind::write, events_at, section_});
  steps.push_back({FileStep::Kind::copy,
                   events_at + section_size_,
                   {},
                   events_at + old_section,
                   old_end - events_at - old_section});
  steps.push_back({FileStep::Kind::write, end, kCommentToTheEnd});
  layout_.resume(end);
  add_text(steps, text, last);
  steps.push_back({FileStep::Kind::write, 0, kFirstBytes});
  steps.push_back({FileStep::Kind::take_place});
  return steps;
}

}  // namespace tolvo::record
