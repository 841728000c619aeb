#include "record/growing_scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/events.h"
#include "record/scenario_text.h"
#include "simulator/scenario.h"
#include "tests/harness/files.h"

namespace tolvo::record {
namespace {

// The file as pwrite leaves it with the first `length` bytes of `write`.
void apply(std::string& file, const FileWrite& write, size_t length) {
  ASSERT_LE(write.offset, file.size()) << "a write past the end leaves a hole of NUL bytes";
  const size_t end = write.offset + length;
  if (file.size() < end) file.resize(end);
  file.replace(write.offset, length, write.bytes, 0, length);
}

// The events' first words as the simulator reads the file, or why it cannot;
// none before the device is written. The device is to be called `name`.
std::string events_read(const test::TestDir& dir, const std::string& file, const std::string& name,
                        std::vector<uint32_t>& words) {
  test::write_file(dir.file("recording"), file);
  sim::Scenario scenario;
  std::string error = sim::load_scenario(dir.file("recording"), scenario);
  words.clear();
  if (!error.empty() || scenario.devices.empty()) return error;
  EXPECT_EQ(scenario.devices[0].name, name);
  for (const sim::ScriptedEvent& event : scenario.devices[0].events) {
    uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&event.event) + EVENT_PAYLOAD_OFFSET,
                sizeof word);
    words.push_back(word);
  }
  return "";
}

// The first words of the events numbered `first` to `end` - 1: each event
// carries its number there.
std::vector<uint32_t> words_from(uint32_t first, size_t end) {
  std::vector<uint32_t> words;
  for (uint32_t word = first; word < end; ++word) words.push_back(word);
  return words;
}

// Reading the whole file after every write and every cut would cost the
// square of the recording's length. The events before the text that a write
// puts in are whole and stay as they are, so a check reads the header and the
// file from the last of those events that begins before the write on, itself
// a scenario, of the events from that one on. The whole file is read at a few
// points all the same.
class Reader {
 public:
  explicit Reader(const std::string& name) : name_(name) {}

  // The events of a text that now lies whole in the file at `offset`; they
  // follow those noted before.
  void note_events(const std::string& text, uint64_t offset) {
    static constexpr std::string_view kEvent = "{ after = ";
    for (size_t at = text.find(kEvent); at != std::string::npos; at = text.find(kEvent, at + 1)) {
      events_.push_back(offset + at);
    }
  }

  // Checks the file as the first `length` bytes of `write` leave `file`: its
  // events are those of the `before` events or of the `sent`.
  void check(const test::TestDir& dir, const std::string& file, const FileWrite& write,
             size_t length, size_t before, size_t sent, const std::string& where) {
    auto event = std::upper_bound(events_.begin(), events_.end(), write.offset);
    if (event == events_.begin()) {
      std::string whole = file;
      apply(whole, write, length);
      check_whole(dir, whole, before, sent, where);
      return;
    }
    --event;
    const uint32_t first = static_cast<uint32_t>(event - events_.begin());
    std::string rest = file.substr(*event);
    apply(rest, {write.offset - *event, write.bytes}, length);
    std::vector<uint32_t> read;
    ASSERT_EQ(events_read(dir, file.substr(0, events_.front()) + rest, name_, read), "")
        << where << ", read from byte " << *event;
    EXPECT_TRUE(read == words_from(first, before) || read == words_from(first, sent))
        << where << ", read from byte " << *event;
  }

  void check_whole(const test::TestDir& dir, const std::string& file, size_t before, size_t sent,
                   const std::string& where) {
    std::vector<uint32_t> read;
    ASSERT_EQ(events_read(dir, file, name_, read), "") << where;
    EXPECT_TRUE(read == words_from(0, before) || read == words_from(0, sent)) << where;
  }

 private:
  std::string name_;
  std::vector<uint64_t> events_;  // where each event begins in the file, in order
};

std::string without_blanks(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

// A kill cuts a write only at a page boundary. Wherever it cuts any write of
// a long recording, in chunks of every size, with presence steps, the file is
// a scenario of the events of the writes before or of the write itself; at
// the end it is the recording as standard output has it, with blanks at most.
// The end comes with events of its own, or with none since the last write
// (its text is then shorter than what it replaces); a long name makes the
// first write longer than a page.
void grow_and_cut(bool quiet_end, const std::string& name) {
  test::TestDir dir;
  ScenarioText text({0x1, 0x1a, 0, 1, name}, {{"vekta.method", 2}});
  GrowingScenario layout;
  Reader reader(name);
  std::string file;
  std::string streamed;
  uint32_t next = 0;
  int cuts = 0;
  for (int round = 0; round < 90; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool last = round == 89;
    const int count = last && quiet_end ? 0 : (round * 7) % 23;
    const uint32_t before = next;
    for (int i = 0; i < count; ++i) {
      const uint32_t type = next % 3 == 0 ? EVENT_DATA : EVENT_POINTER;
      text.add(RecordedEvent{int64_t{next} * 1'000'000, type, {next, 0x3F000000, 0}});
      ++next;
    }
    if (round % 30 == 10) text.add_presence(round * 1'000'000'000LL, round % 60 == 10 ? 1u : 0u);
    if (last) text.finish();
    streamed += text.text();
    const std::string closing = last ? "" : text.closing();
    std::string chunk = text.take_text();
    const std::vector<FileWrite> writes = layout.add(chunk, closing);
    for (const FileWrite& write : writes) {
      for (uint64_t page = write.offset / GrowingScenario::kPage + 1;
           page * GrowingScenario::kPage < write.offset + write.bytes.size(); ++page) {
        reader.check(dir, file, write, page * GrowingScenario::kPage - write.offset, before, next,
                     "cut at page " + std::to_string(page));
        ++cuts;
      }
      reader.check(dir, file, write, write.bytes.size(), before, next, "whole write");
      apply(file, write, write.bytes.size());
    }
    reader.check(dir, file, {writes.back().offset, {}}, 0, next, next, "after the writes");
    // The text begins where the last write puts it, over the closing text.
    reader.note_events(chunk, writes.back().offset);
    if (round % 15 == 14) reader.check_whole(dir, file, next, next, "whole file");
  }
  file.resize(layout.size());
  EXPECT_TRUE(file.ends_with(");\n")) << file.substr(file.size() - 20);
  EXPECT_GT(cuts, 10);
  EXPECT_NE(file, streamed) << "no blanks were needed to keep a closing text within a page";
  EXPECT_EQ(without_blanks(file), without_blanks(streamed));
  reader.check_whole(dir, file, next, next, "the end");
}

TEST(GrowingScenario, AWriteCutAtAnyPageIsAWholeScenario) {
  for (const bool quiet_end : {false, true}) {
    SCOPED_TRACE(quiet_end ? "no events at the end" : "events at the end");
    grow_and_cut(quiet_end, "P");
  }
  // A comment's end in it would end the comment that its first write goes in.
  grow_and_cut(false, "a */ b /* c" + std::string(5000, 'n'));
}

// What a file holds: the events' first words and the number of presence
// steps, or why it does not load; no device: none of either.
struct Held {
  std::string error;
  std::vector<uint32_t> words;
  size_t steps = 0;
  bool operator==(const Held&) const = default;
};

Held load_held(const test::TestDir& dir, const std::string& file) {
  Held held;
  test::write_file(dir.file("recording"), file);
  sim::Scenario scenario;
  held.error = sim::load_scenario(dir.file("recording"), scenario);
  if (!held.error.empty() || scenario.devices.empty()) return held;
  for (const sim::ScriptedEvent& event : scenario.devices[0].events) {
    uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&event.event) + EVENT_PAYLOAD_OFFSET,
                sizeof word);
    held.words.push_back(word);
  }
  held.steps = scenario.devices[0].presence.size();
  return held;
}

// What `file` holds. The current file and the one being built are each
// checked after every step, and a step changes one of them at most: the two
// latest files' contents are kept, so that the same bytes are loaded once.
Held held_in(const test::TestDir& dir, const std::string& file) {
  static std::pair<std::string, Held> latest[2];
  for (const auto& [bytes, held] : latest)
    if (!bytes.empty() && bytes == file) return held;
  Held held = load_held(dir, file);
  latest[1] = std::move(latest[0]);
  latest[0] = {file, held};
  return held;
}

// Files as a recording's steps leave them, and what a kill at each page of
// each write, or between two steps, leaves behind: the current file holds
// the events, and the presence steps, that it held before the steps or those
// it holds after them, and a new file being built loads (without devices
// until it is whole).
class KilledFiles {
 public:
  explicit KilledFiles(const test::TestDir& dir) : dir_(dir) {}

  void carry_out(const std::vector<FileStep>& steps, const Held& before, const Held& after) {
    for (const FileStep& step : steps) {
      SCOPED_TRACE("step " + std::to_string(&step - steps.data()) + " of " +
                   std::to_string(steps.size()) + (building_ ? ", building" : ""));
      switch (step.kind) {
        case FileStep::Kind::write: {
          std::string& file = building_ ? next_ : current_;
          for (uint64_t page = step.offset / GrowingScenario::kPage + 1;
               page * GrowingScenario::kPage < step.offset + step.bytes.size(); ++page) {
            std::string cut = file;
            apply(cut, step.offset,
                  step.bytes.substr(0, page * GrowingScenario::kPage - step.offset));
            if (building_) {
              check_building(cut);
            } else {
              check_current(cut, before, after);
            }
            ++cuts_;
          }
          apply(file, step.offset, step.bytes);
          break;
        }
        case FileStep::Kind::next_file:
          building_ = true;
          next_.clear();
          ++moves_;
          break;
        case FileStep::Kind::copy:
          apply(next_, step.offset, std::string_view(current_).substr(step.from, step.length));
          break;
        case FileStep::Kind::take_place:
          ASSERT_TRUE(building_);
          current_ = next_;
          building_ = false;
          break;
      }
      check_current(current_, before, after);
      if (building_) check_building(next_);
    }
  }

  const std::string& current() const { return current_; }
  int cuts() const { return cuts_; }
  int moves() const { return moves_; }

 private:
  static void apply(std::string& file, uint64_t offset, std::string_view bytes) {
    ASSERT_LE(offset, file.size()) << "a write past the end leaves a hole of NUL bytes";
    if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size());
    file.replace(offset, bytes.size(), bytes);
  }
  void check_current(const std::string& file, const Held& before, const Held& after) {
    const Held now = held_in(dir_, file);
    // The events and the steps are written apart: each may be either.
    EXPECT_TRUE(now.error.empty() && (now.words == before.words || now.words == after.words) &&
                (now.steps == before.steps || now.steps == after.steps))
        << now.error << ": " << now.words.size() << " events, " << now.steps << " steps; before "
        << before.words.size() << "/" << before.steps << ", after " << after.words.size() << "/"
        << after.steps;
  }
  void check_building(const std::string& file) {
    const Held now = held_in(dir_, file);
    EXPECT_EQ(now.error, "");
  }

  const test::TestDir& dir_;
  std::string current_;
  std::string next_;
  bool building_ = false;
  int cuts_ = 0;
  int moves_ = 0;
};

// A board that flaps for minutes: a timeline far longer than a page, which
// moves ahead of the events list, and again once its room is used up. Killed
// at any page of any write, or between two steps, the file holds the events
// and steps of the writes before or of the write itself, and at the end all
// of them. The file stays small, so that every cut is read whole.
TEST(RecordingLayout, ALongTimelineIsKillSafeAtEveryPage) {
  test::TestDir dir;
  ScenarioText text({0x1, 0x1a, 0, 1, "P"}, {});
  RecordingLayout layout;
  KilledFiles files(dir);
  Held before{"", {}, 0};
  Held after = before;
  uint32_t next = 0;
  for (int round = 0; round < 420; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool last = round == 419;
    for (int i = 0; i < round % 3; ++i) {
      text.add(RecordedEvent{int64_t{next} * 1'000'000, EVENT_DATA, {next, 0, 0}});
      after.words.push_back(next++);
    }
    if (round > 0 && !last) {
      text.add_presence(round * 1'000'000'000LL, round % 2 ? 0u : 1u);
      ++after.steps;
    }
    files.carry_out(layout.add(text, last), before, after);
    EXPECT_EQ(text.text(), "") << "the layout takes the whole text";
    // As the recorder does: the next text is made in the same buffer.
    layout.give_back(text);
    EXPECT_EQ(held_in(dir, files.current()), after);
    before = after;
  }
  std::string file = files.current();
  file.resize(layout.size());
  EXPECT_TRUE(file.ends_with(");\n")) << file.substr(file.size() - 20);
  EXPECT_EQ(held_in(dir, file), after);
  EXPECT_EQ(after.steps, 418u);
  // Ahead once past about eighty steps, again past some four hundred.
  EXPECT_EQ(files.moves(), 2);
  EXPECT_GT(files.cuts(), 10);
}

}  // namespace
}  // namespace tolvo::record
