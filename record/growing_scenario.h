// How the recording's temporary file grows so that it is a whole scenario at
// every moment, also when a kill cuts one of its writes short.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/scenario_text.h"

namespace tolvo::record {

struct FileWrite {
  uint64_t offset;
  std::string_view bytes;
};

// A kill stops a write to a file only between pages, so the file ends in the
// closing text and "/*", a comment to the end of the file: each new text goes
// first inside that comment, then the closing text and "/*" are written over
// with the new text's start, in one write that lies within one page. The file
// begins as the comment alone, a scenario without devices.
class GrowingScenario {
 public:
  // The size of the page that a write is never cut within; on machines with
  // larger pages their boundaries are among these.
  static constexpr uint64_t kPage = 4096;

  // The writes, to be made in order, that put `text` and then `closing` after
  // the text so far. Their bytes lie in this object until the next call. With
  // a `closing` of "", `text` ends the file, whose size is then size(): cut
  // it there.
  std::vector<FileWrite> add(std::string text, std::string_view closing);
  uint64_t size() const { return text_end_ + tail_size_; }
  uint64_t text_end() const { return text_end_; }
  // The latest text, once its writes are made, for its allocation to be
  // used again.
  std::string take_spent() { return std::exchange(written_, std::string()); }
  // Goes on in a file that holds the text up to `text_end` and "/*" after it.
  void resume(uint64_t text_end) {
    text_end_ = text_end;
    tail_size_ = 2;
  }

 private:
  uint64_t text_end_ = 0;   // where the text ends and the closing text begins
  uint64_t tail_size_ = 0;  // the closing text and the comment that follows it
  std::string written_;     // the latest text, with what follows it in the file
};

// One step of putting a recording in place, in order.
struct FileStep {
  enum class Kind {
    write,       // `bytes` at `offset` of the file being written
    next_file,   // a new file beside the current one is written from now on
    copy,        // `length` bytes at `from` in the current file to `offset` in the next
    take_place,  // the next file, whole, takes the current one's name and place
  };
  Kind kind;
  uint64_t offset = 0;
  std::string_view bytes{};
  uint64_t from = 0;
  uint64_t length = 0;
};

// A recording's file as a GrowingScenario, also once its presence timeline
// is longer than a page: a closing text that long could no longer be
// written over in one page. The timeline then moves ahead of the events list
// once, into a new file with room for later steps in blanks, each written
// within one page; when the room is used up it moves again, with twice the
// room. The new file is built inside a comment opened over its first two
// bytes, which a last two-byte write restores, and then renamed over the
// current one: a kill on the way leaves the current file whole, and the new
// one at worst as a scenario without devices.
class RecordingLayout {
 public:
  // The steps that write out the text that `text` hands over, and its
  // closing text after it; with `last`, the text is finished and ends the
  // file, whose size is then size(): cut it there. The bytes written lie in
  // this object until the next call.
  std::vector<FileStep> add(ScenarioText& text, bool last);
  // Once the steps are carried out: the text's buffer goes back to it.
  void give_back(ScenarioText& text) { text.give_room(layout_.take_spent()); }
  uint64_t size() const { return layout_.size(); }

 private:
  std::vector<FileStep> move_presence(ScenarioText& text, bool last);
  void add_text(std::vector<FileStep>& steps, ScenarioText& text, bool last);

  GrowingScenario layout_;
  uint64_t section_size_ = 0;  // of the presence section ahead of the events, once there
  uint64_t room_at_ = 0;       // where the blanks for the next steps begin
  uint64_t room_end_ = 0;
  uint64_t room_size_ = 0;
  std::string section_;  // the bytes of the latest steps
  std::string steps_;
};

}  // namespace tolvo::record
