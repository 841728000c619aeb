#include "record/recorder.h"

#include <utility>

namespace tolvo::record {
namespace {

// A chunk of a slow device goes out after this long even when not full, so
// that the file grows as the device runs.
constexpr int64_t kChunkAgeNs = 1'000'000'000;

}  // namespace

Recorder::Recorder(size_t chunk_events, size_t chunks) : chunk_events_(chunk_events) {
  current_.reserve(chunk_events_);
  for (size_t i = 1; i < chunks; ++i) {
    free_.emplace_back();
    free_.back().reserve(chunk_events_);
  }
}

void Recorder::on_input_event(input_event event) {
  const int64_t since_start =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
  current_.push_back(recorded(event, since_start));
  if (current_.size() >= chunk_events_ ||
      since_start - current_.front().since_start_ns >= kChunkAgeNs)
    hand_over();
}

void Recorder::hand_over() {
  std::unique_lock<std::mutex> lock(mutex_);
  full_.push_back(std::move(current_));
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

std::optional<Chunk> Recorder::take_chunk(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!handed_over_.wait_until(lock, until, [this] { return !full_.empty(); })) return std::nullopt;
  Chunk chunk = std::move(full_.front());
  full_.pop_front();
  return chunk;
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
    rest.push_back(std::move(full_.front()));
    full_.pop_front();
  }
  rest.push_back(std::move(current_));
  current_ = Chunk();
  return rest;
}

}  // namespace tolvo::record
