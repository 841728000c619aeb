// How the recording's temporary file grows so that it is a whole scenario at
// every moment, also when a kill cuts one of its writes short.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  // the text so far; they are parts of `text`, which gets what follows it in
  // the file. With a `closing` of "", `text` ends the file, whose size is then
  // size(): cut it there.
  std::vector<FileWrite> add(std::string& text, const std::string& closing);
  uint64_t size() const { return text_end_ + tail_size_; }

 private:
  uint64_t text_end_ = 0;   // where the text ends and the closing text begins
  uint64_t tail_size_ = 0;  // the closing text and the comment that follows it
};

}  // namespace tolvo::record
