// The text of a recording: a scenario that the simulated libtolvo replays,
// with the recorded device, its parameters and its events in order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "driver/tolvo.h"

namespace tolvo::record {

// One event as the library delivered it: when, its type, and its 12 payload
// bytes as three 32-bit words, bit for bit.
struct RecordedEvent {
  int64_t since_start_ns = 0;  // in the handler: the time-stamp counter (see Recorder)
  uint32_t type = 0;
  uint32_t words[3] = {0, 0, 0};
};

RecordedEvent recorded(const input_event& event, int64_t since_start_ns);

using Parameters = std::vector<std::pair<std::string, uint32_t>>;

// Built piece by piece: the caller writes text() out and clears it whenever
// it likes. Each event's line is written once the next one arrives (or at the
// end), since the last one in libconfig's list takes no comma.
class ScenarioText {
 public:
  ScenarioText(const connected_device_info& device, const Parameters& params);

  void add(const RecordedEvent& event);
  // The last event and the closing brackets.
  void finish();
  std::string& text() { return text_; }
  uint64_t events() const { return events_; }

 private:
  void add_line(const RecordedEvent& event, bool followed);

  std::string text_;
  RecordedEvent pending_;
  uint64_t events_ = 0;
};

}  // namespace tolvo::record
