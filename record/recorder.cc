#include "record/recorder.h"

#include <fstream>
#include <string>
#include <utility>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace tolvo::record {
namespace {

// The counter is used only where the kernel keeps its own clock on it, which
// it does only when the counter runs at one rate on every processor.
bool clock_runs_on_counter() {
#if defined(__x86_64__)
  std::ifstream source("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string name;
  return static_cast<bool>(source >> name) && name == "tsc";
#else
  return false;
#endif
}

int64_t ns_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

}  // namespace

Recorder::Recorder(size_t chunk_events, size_t chunks)
    : chunk_events_(chunk_events), use_counter_(clock_runs_on_counter()) {
  current_.reserve(chunk_events_);
  for (size_t i = 1; i < chunks; ++i) {
    free_.emplace_back();
    free_.back().reserve(chunk_events_);
  }
}

void Recorder::set_start(Clock::time_point start) {
  start_ = start;
  previous_ = read_both();
}

uint64_t Recorder::ticks() const {
#if defined(__x86_64__)
  if (use_counter_) return __rdtsc();
#endif
  return static_cast<uint64_t>(ns_since(start_));
}

Recorder::Reading Recorder::read_both() const {
  Reading reading;
  reading.ticks = ticks();
  reading.since_start_ns = ns_since(start_);
  return reading;
}

void Recorder::on_input_event(input_event event) {
  current_.push_back(recorded(event, static_cast<int64_t>(ticks())));
  if (current_.size() >= chunk_events_ || flush_.load(std::memory_order_relaxed)) hand_over();
}

void Recorder::hand_over() {
  flush_.store(false, std::memory_order_relaxed);
  Reading end = read_both();
  std::unique_lock<std::mutex> lock(mutex_);
  full_.push_back({std::move(current_), end});
  handed_over_.notify_one();
  given_back_.wait(lock, [this] { return !free_.empty() || !waiting_allowed_; });
  if (free_.empty()) {
    current_ = Chunk();
    current_.reserve(chunk_events_);
  } else {
    current_ = std::move(free_.back());
    free_.pop_back();
  }
}

void Recorder::convert(Chunk& chunk, const Reading& end) {
  const Reading begin = previous_;
  previous_ = end;
  const double ticks_span = static_cast<double>(end.ticks - begin.ticks);
  const double ns_per_tick =
      ticks_span > 0 ? static_cast<double>(end.since_start_ns - begin.since_start_ns) / ticks_span
                     : 0.0;
  for (RecordedEvent& event : chunk) {
    const uint64_t tick = static_cast<uint64_t>(event.since_start_ns);
    const double after_begin = tick > begin.ticks ? static_cast<double>(tick - begin.ticks) : 0.0;
    event.since_start_ns = begin.since_start_ns + static_cast<int64_t>(after_begin * ns_per_tick);
  }
}

std::optional<Chunk> Recorder::take_chunk(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!handed_over_.wait_until(lock, until, [this] { return !full_.empty(); })) {
    // A slow device's events go out with its next one, so that the file
    // grows while it runs.
    flush_.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  Handed handed = std::move(full_.front());
  full_.pop_front();
  lock.unlock();
  convert(handed.chunk, handed.end);
  return std::move(handed.chunk);
}

void Recorder::give_back(Chunk chunk) {
  chunk.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(chunk));
  }
  given_back_.notify_one();
}

void Recorder::stop_waiting() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_allowed_ = false;
  }
  given_back_.notify_all();
}

std::vector<Chunk> Recorder::take_rest() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Chunk> rest;
  while (!full_.empty()) {
    convert(full_.front().chunk, full_.front().end);
    rest.push_back(std::move(full_.front().chunk));
    full_.pop_front();
  }
  convert(current_, read_both());
  rest.push_back(std::move(current_));
  current_ = Chunk();
  return rest;
}

}  // namespace tolvo::record
