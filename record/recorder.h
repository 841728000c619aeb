// The recorder's input handler: the library's thread only copies each event
// into a ring of a fixed size and never waits, so memory stays flat and the
// device runs at its own pace; the main thread formats and writes the events.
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

// The events that found the ring full: how many, and the times of the first
// and the last of them since the start.
struct LostEvents {
  uint64_t count = 0;
  int64_t first_ns = 0;
  int64_t last_ns = 0;
};

class Recorder final : public input::BaseInputHandler {
 public:
  // Room for `capacity` events; the main thread is woken once `batch` events
  // wait. Both are powers of two, the batch the smaller. The default room,
  // 1.5 MiB, holds a 20 kHz device for about three seconds: a writer that a
  // busy machine or a slow reader puts aside for a moment loses nothing.
  explicit Recorder(size_t capacity = 65536, size_t batch = 4096);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The time the events are counted from; set before the device starts.
  void set_start(Clock::time_point start);

  // An event that finds the ring full is counted and not kept: the library's
  // thread is never held.
  void on_input_event(input_event event) override;
  void hook_1() override {}
  void hook_2() override {}
  void hook_3() override {}

  // The main thread's side. Waits until a batch of events is waiting or
  // `until` has passed, then replaces `events` with those waiting, at most a
  // batch, in order.
  void take(std::vector<RecordedEvent>& events, Clock::time_point until);
  // Once the device has stopped: every event not yet taken, in order.
  void take_rest(std::vector<RecordedEvent>& events);
  // How many events have been lost so far, at any time.
  uint64_t lost_so_far() const { return lost_count_.load(std::memory_order_relaxed); }
  // Once the device has stopped: the events lost, with their span.
  LostEvents lost() const;

 private:
  size_t waiting() const;
  void copy_out(std::vector<RecordedEvent>& events, size_t count);

  const size_t batch_;
  const uint64_t slot_mask_;
  Clock::time_point start_;
  std::vector<RecordedEvent> ring_;
  // Counts of events ever put in and taken out; the slot is the count modulo
  // the ring's size. Each side writes one of them, on a cache line of its own.
  alignas(64) std::atomic<uint64_t> head_{0};
  // The library's thread's alone: the count up to which the ring had room
  // when last looked at, and the span of the events lost.
  uint64_t room_end_ = 0;
  int64_t first_lost_ns_ = 0;
  int64_t last_lost_ns_ = 0;
  std::atomic<uint64_t> lost_count_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};

  std::mutex mutex_;
  std::condition_variable batch_waiting_;
};

}  // namespace tolvo::record
