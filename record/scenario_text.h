// The text of a recording: a scenario that the simulated libtolvo replays,
// with the recorded device, its parameters and its events in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/tolvo.h"

namespace tolvo::record {

// One event as the library delivered it: when, its type, and its 12 payload
// bytes as three 32-bit words, bit for bit.
struct RecordedEvent {
  int64_t since_start_ns = 0;
  uint32_t type = 0;
  uint32_t words[3] = {0, 0, 0};
};

RecordedEvent recorded(const input_event& event, int64_t since_start_ns);

using Parameters = std::vector<std::pair<std::string, uint32_t>>;

// Built piece by piece: the caller takes the text made so far whenever it
// likes and writes it out. The last event in libconfig's list takes no comma,
// so the text holds each event's line only up to its end, which follows with
// the next event or with the closing text.
class ScenarioText {
 public:
  // `comments`: whole "# " lines, put after the opening lines about the replay.
  ScenarioText(const connected_device_info& device, const Parameters& params,
               const std::string& comments = "");

  void add(const RecordedEvent& event);
  // A step of the device's presence, `since_init_ns` after the library's
  // init: listed with `status`, or not listed at all when none.
  void add_presence(int64_t since_init_ns, std::optional<uint32_t> status);
  // What would end the scenario after text(): the last event's line end, the
  // presence steps so far and the closing brackets. With it, what has been
  // written so far is a whole scenario.
  std::string closing() const;
  // Appends closing() to the text, for the end.
  void finish();
  // The text made since it was last taken.
  std::string_view text() const { return text_; }
  // Hands the text over; what is made from now on is the next text.
  std::string take_text() { return std::exchange(text_, std::string()); }
  // A text handed over before, once written out: the next text is made in
  // its allocation, so that one buffer goes round rather than a new one
  // growing for each write.
  void give_room(std::string spent);
  uint64_t events() const { return events_; }

  // Where the line that opens the events list begins in the first text.
  uint64_t events_at() const { return events_at_; }
  // From now on the presence steps go before the events list, in the
  // section below, and closing() no longer holds them: a long timeline no
  // longer makes a long closing text.
  void put_presence_ahead() {
    presence_ahead_ = true;
    new_steps_.clear();
  }
  bool presence_ahead() const { return presence_ahead_; }
  // The presence setting with every step so far, `blanks` for the later
  // ones, and its end; the steps alone are presence_size() bytes long.
  std::string presence_section(size_t blanks) const;
  size_t presence_size() const { return presence_.size(); }
  // Once the presence is ahead: the text of the steps since the last call,
  // each with the separator before it, to be written over the blanks.
  std::string take_new_steps() { return std::exchange(new_steps_, std::string()); }

 private:
  std::string text_;
  std::string presence_;  // the steps' text, "" when there are none
  std::string new_steps_;
  bool presence_ahead_ = false;
  uint64_t events_at_ = 0;
  RecordedEvent pending_;
  uint64_t events_ = 0;
};

// What a recording says about itself, for whoever receives it.
struct RecordingInfo {
  std::string program;  // "tolvo-record 0.1.0"
  std::string started;  // UTC, ISO 8601: "2027-01-04T11:34:33.123Z"
  std::string host;
  connected_device_info device;
  std::vector<std::string> command_line;  // argv, argv[0] first
};

// The info as "# " lines that a replay skips: control characters as \xHH,
// and no "*/", which would end the comment that the first write goes in.
std::string info_comments(const RecordingInfo& info);

// The arguments as a shell reads them: each one that holds anything but
// letters, digits and "%+,-./:=@_" in single quotes.
std::string shell_words(const std::vector<std::string>& args);

}  // namespace tolvo::record
