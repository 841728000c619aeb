// The recorder's input handler: it stamps each event with its time since the
// device's start and hands the events over in chunks to the main thread,
// which writes them out.
//
// Why chunks, and why the main thread writes: the library's thread must never
// wait for the disk, and a line of text per event, formatted there, would slow
// down the fastest devices. The handler only copies 24 bytes into a chunk; a
// full chunk goes to the main thread under a lock taken once per chunk. The
// chunks are a fixed set, so memory stays flat however long the recording;
// when the writer falls behind, the handler waits for a free chunk, and the
// device is held up only as much as the disk cannot keep up with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/tolvo.h"
#include "record/scenario_text.h"

namespace tolvo::record {

using Clock = std::chrono::steady_clock;
using Chunk = std::vector<RecordedEvent>;

class Recorder final : public input::BaseInputHandler {
 public:
  // `chunks` chunks of `chunk_events` events each.
  explicit Recorder(size_t chunk_events = 4096, size_t chunks = 4);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The time the events are counted from; set before the device starts.
  void set_start(Clock::time_point start) { start_ = start; }

  void on_input_event(input_event event) override;
  void hook_1() override {}
  void hook_2() override {}
  void hook_3() override {}

  // The main thread's side. The next chunk that the handler has handed over,
  // or nothing once `until` has passed.
  std::optional<Chunk> take_chunk(Clock::time_point until);
  // A chunk that has been written out, for the handler to fill again.
  void give_back(Chunk chunk);
  // From now on the handler never waits for a free chunk (it makes a new one):
  // stop waits for the handler, so the main thread cannot write meanwhile.
  void stop_waiting();
  // Once the device has stopped: every chunk not yet taken, the one that was
  // being filled last, in order.
  std::vector<Chunk> take_rest();

 private:
  void hand_over();

  const size_t chunk_events_;
  Clock::time_point start_;
  Chunk current_;  // the library's thread's alone, until the device stops

  std::mutex mutex_;
  std::condition_variable handed_over_;  // a chunk is full
  std::condition_variable given_back_;   // a chunk is free, or no more waiting
  std::deque<Chunk> full_;
  std::vector<Chunk> free_;
  bool waiting_allowed_ = true;
};

}  // namespace tolvo::record
