#include "record/growing_scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/events.h"
#include "record/scenario_text.h"
#include "simulator/scenario.h"
#include "tests/harness/process.h"
#include "tests/harness/test_util.h"

namespace tolvo::record {
namespace {

// The file as pwrite leaves it with the first `length` bytes of `write`.
void apply(std::string& file, const FileWrite& write, size_t length) {
  ASSERT_LE(write.offset, file.size()) << "a write past the end leaves a hole of NUL bytes";
  const size_t end = write.offset + length;
  if (file.size() < end) file.resize(end);
  file.replace(write.offset, length, write.bytes, 0, length);
}

// The events' first words as the simulator reads the file, or why it cannot.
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
  std::string file;
  std::string streamed;
  std::vector<uint32_t> sent;
  std::vector<uint32_t> read;
  uint32_t next = 0;
  int cuts = 0;
  for (int round = 0; round < 90; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool last = round == 89;
    const int count = last && quiet_end ? 0 : (round * 7) % 23;
    for (int i = 0; i < count; ++i) {
      const uint32_t type = next % 3 == 0 ? EVENT_DATA : EVENT_POINTER;
      text.add(RecordedEvent{int64_t{next} * 1'000'000, type, {next, 0x3F000000, 0}});
      ++next;
    }
    if (round % 30 == 10) text.add_presence(round * 1'000'000'000LL, round % 60 == 10 ? 1u : 0u);
    if (last) text.finish();
    const std::vector<uint32_t> before = sent;
    sent.resize(next);
    for (uint32_t i = 0; i < next; ++i) sent[i] = i;
    streamed += text.text();
    const std::string closing = last ? "" : text.closing();
    std::string chunk = text.take_text();
    for (const FileWrite& write : layout.add(chunk, closing)) {
      for (uint64_t page = write.offset / GrowingScenario::kPage + 1;
           page * GrowingScenario::kPage < write.offset + write.bytes.size(); ++page) {
        std::string cut = file;
        apply(cut, write, page * GrowingScenario::kPage - write.offset);
        ASSERT_EQ(events_read(dir, cut, name, read), "") << "cut at page " << page;
        EXPECT_TRUE(read == before || read == sent) << "cut at page " << page;
        ++cuts;
      }
      apply(file, write, write.bytes.size());
      ASSERT_EQ(events_read(dir, file, name, read), "");
      EXPECT_TRUE(read == before || read == sent);
    }
    EXPECT_EQ(read, sent);
  }
  file.resize(layout.size());
  EXPECT_TRUE(file.ends_with(");\n")) << file.substr(file.size() - 20);
  EXPECT_GT(cuts, 10);
  EXPECT_NE(file, streamed) << "no blanks were needed to keep a closing text within a page";
  EXPECT_EQ(without_blanks(file), without_blanks(streamed));
  ASSERT_EQ(events_read(dir, file, name, read), "");
  EXPECT_EQ(read, sent);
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

Held held_in(const test::TestDir& dir, const std::string& file) {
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
