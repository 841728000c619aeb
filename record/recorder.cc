#include "record/recorder.h"

#include <algorithm>

namespace tolvo::record {

// Capacity and batch must be powers of two, as both serve as bit masks: with 8 slots, event 9 goes
// to slot 9 & 7 = 1.
Recorder::Recorder(size_t capacity, size_t batch)
    : batch_(batch), slot_mask_(capacity - 1), ring_(capacity) {}

void Recorder::set_start(Clock::time_point start) { start_ = start; }

void Recorder::on_input_event(input_event event) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
  const uint64_t head = head_.load(std::memory_order_relaxed);
  // The writer's count is looked at only once the room last seen is used up.
  if (head >= room_end_) room_end_ = tail_.load(std::memory_order_acquire) + ring_.size();
  if (head >= room_end_) {
    const uint64_t lost = lost_count_.load(std::memory_order_relaxed);
    if (lost == 0) first_lost_ns_ = ns;
    last_lost_ns_ = ns;
    lost_count_.store(lost + 1, std::memory_order_relaxed);
    return;
  }
  ring_[head & slot_mask_] = recorded(event, ns);
  head_.store(head + 1, std::memory_order_release);
  if (((head + 1) & (batch_ - 1)) == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    batch_waiting_.notify_one();
  }
}

size_t Recorder::waiting() const {
  return static_cast<size_t>(head_.load(std::memory_order_acquire) -
                             tail_.load(std::memory_order_relaxed));
}

void Recorder::copy_out(std::vector<RecordedEvent>& events, size_t count) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  for (uint64_t n = tail; n != tail + count; ++n) events.push_back(ring_[n & slot_mask_]);
  tail_.store(tail + count, std::memory_order_release);
}

void Recorder::take(std::vector<RecordedEvent>& events, Clock::time_point until) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    batch_waiting_.wait_until(lock, until, [this] { return waiting() >= batch_; });
  }
  events.clear();
  copy_out(events, std::min(waiting(), batch_));
}

void Recorder::take_rest(std::vector<RecordedEvent>& events) {
  events.clear();
  copy_out(events, waiting());
}

LostEvents Recorder::lost() const { return {lost_so_far(), first_lost_ns_, last_lost_ns_}; }

}  // namespace tolvo::record
