// The recorder's input handler: the library's thread only copies each event
// into a ring of a fixed size, so it never waits for the disk and memory stays
// flat; the main thread formats and writes the events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "driver/tolvo.h"
#include "record/scenario_text.h"

namespace tolvo::record {

using Clock = std::chrono::steady_clock;

class Recorder final : public input::BaseInputHandler {
 public:
  // Room for `capacity` events; the main thread is woken once `batch` events
  // wait. Both are powers of two, the batch the smaller. The default room,
  // 1.5 MiB, holds the fastest device for about ten milliseconds: a writer
  // that a busy machine puts aside for a moment does not hold the device up.
  explicit Recorder(size_t capacity = 65536, size_t batch = 4096);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The time the events are counted from; set before the device starts.
  void set_start(Clock::time_point start);

  void on_input_event(input_event event) override;
  void hook_1() override {}
  void hook_2() override {}
  void hook_3() override {}

  // The main thread's side. Waits until a batch of events is waiting or
  // `until` has passed, then replaces `events` with those waiting, at most a
  // batch, in order.
  void take(std::vector<RecordedEvent>& events, Clock::time_point until);
  // From now on the handler never waits for room (it keeps the events aside):
  // stop waits for the handler, so the main thread cannot write meanwhile.
  void stop_waiting();
  // Once the device has stopped: every event not yet taken, in order.
  void take_rest(std::vector<RecordedEvent>& events);

 private:
  size_t waiting() const;
  void copy_out(std::vector<RecordedEvent>& events, size_t count);
  // The handler's side when the ring is full; false once it may not wait.
  bool wait_for_room(uint64_t head);

  const size_t batch_;
  const uint64_t slot_mask_;
  Clock::time_point start_;
  std::vector<RecordedEvent> ring_;
  // Counts of events ever put in and taken out; the slot is the count modulo
  // the ring's size. Each side writes one of them, on a cache line of its own.
  alignas(64) std::atomic<uint64_t> head_{0};
  // The library's thread's alone, until the device stops: the count up to
  // which the ring had room when last looked at, and the events that came
  // while it was full and waiting was no longer allowed.
  uint64_t room_end_ = 0;
  std::vector<RecordedEvent> aside_;
  alignas(64) std::atomic<uint64_t> tail_{0};

  std::mutex mutex_;
  std::condition_variable batch_waiting_;
  std::condition_variable room_made_;
  bool room_wanted_ = false;
  bool waiting_allowed_ = true;
};

}  // namespace tolvo::record
