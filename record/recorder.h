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
//
// Each event is stamped with the processor's time-stamp counter where the
// system clock itself runs on it (a read of the clock costs as much as the
// fastest device's whole event): the counter is read against the clock once
// per chunk, and the main thread turns the counts into nanoseconds between
// two such readings.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  void set_start(Clock::time_point start);

  void on_input_event(input_event event) override;
  void hook_1() override {}
  void hook_2() override {}
  void hook_3() override {}

  // The main thread's side. The next chunk that the handler has handed over,
  // its times in nanoseconds since the start, or nothing once `until` has
  // passed; the chunk being filled then goes out with the next event.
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
  // A reading of the counter and of the clock, close together.
  struct Reading {
    uint64_t ticks = 0;
    int64_t since_start_ns = 0;
  };
  struct Handed {
    Chunk chunk;
    Reading end;
  };

  uint64_t ticks() const;
  Reading read_both() const;
  void hand_over();
  // Turns the chunk's counts into nanoseconds, from the previous reading to
  // `end`, which come after all of its events.
  void convert(Chunk& chunk, const Reading& end);

  const size_t chunk_events_;
  const bool use_counter_;
  Clock::time_point start_;
  Reading previous_;                // main thread: the last chunk's end
  Chunk current_;                   // the library's thread's alone, until the device stops
  std::atomic<bool> flush_{false};  // hand the chunk over even when not full

  std::mutex mutex_;
  std::condition_variable handed_over_;  // a chunk is full
  std::condition_variable given_back_;   // a chunk is free, or no more waiting
  std::deque<Handed> full_;
  std::vector<Chunk> free_;
  bool waiting_allowed_ = true;
};

}  // namespace tolvo::record
