#include "record/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tolvo::record {
namespace {

using namespace std::chrono_literals;

input_event numbered(uint32_t n) {
  input_event e{};
  e.type = EVENT_DATA;
  e.data.kind = n;
  return e;
}

// A fast sender and a writer that takes its time: every event arrives, in
// order, through a handful of small chunks, and the sender waits for the
// writer rather than growing the memory.
TEST(Recorder, HandsOverEveryEventInOrderThroughAFixedSetOfChunks) {
  constexpr uint32_t kEvents = 1000;
  Recorder recorder(8, 3);
  recorder.set_start(Clock::now());
  std::atomic<uint32_t> sent{0};
  std::thread library([&] {
    for (uint32_t n = 0; n < kEvents; ++n) {
      recorder.on_input_event(numbered(n));
      sent = n + 1;
    }
  });
  std::vector<RecordedEvent> got;
  int64_t most_ahead = 0;
  while (got.size() + 8 <= kEvents) {
    std::optional<Chunk> chunk = recorder.take_chunk(Clock::now() + 10s);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), 8u);
    got.insert(got.end(), chunk->begin(), chunk->end());
    std::this_thread::sleep_for(100us);
    // At most the chunks in hand ahead of what was taken (`sent` may lag
    // behind a chunk just handed over, hence the signed difference).
    most_ahead =
        std::max(most_ahead, static_cast<int64_t>(sent.load()) - static_cast<int64_t>(got.size()));
    recorder.give_back(std::move(*chunk));
  }
  library.join();
  for (const Chunk& chunk : recorder.take_rest()) got.insert(got.end(), chunk.begin(), chunk.end());

  ASSERT_EQ(got.size(), kEvents);
  for (uint32_t n = 0; n < kEvents; ++n) {
    EXPECT_EQ(got[n].type, EVENT_DATA);
    EXPECT_EQ(got[n].words[0], n);
    if (n > 0) {
      EXPECT_GE(got[n].since_start_ns, got[n - 1].since_start_ns);
    }
  }
  EXPECT_LE(most_ahead, 3 * 8);
}

// A handler waiting for a free chunk goes on once the main thread stops
// writing, so that the library's stop, which waits for it, can return; the
// events of that time are kept.
TEST(Recorder, StopWaitingReleasesAHandlerWaitingForTheWriter) {
  Recorder recorder(2, 1);
  std::atomic<bool> done{false};
  std::thread library([&] {
    for (uint32_t n = 0; n < 7; ++n) recorder.on_input_event(numbered(n));
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());  // waiting: the one chunk is with the writer
  recorder.stop_waiting();
  library.join();
  std::vector<uint32_t> got;
  for (const Chunk& chunk : recorder.take_rest())
    for (const RecordedEvent& e : chunk) got.push_back(e.words[0]);
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
}

// A slow device's events go out after the main thread has waited in vain,
// with the next event, not only once a chunk is full.
TEST(Recorder, ASlowDevicesChunkGoesOutAfterAWaitInVain) {
  Recorder recorder(100, 2);
  recorder.set_start(Clock::now());
  recorder.on_input_event(numbered(1));
  EXPECT_FALSE(recorder.take_chunk(Clock::now() + 20ms));
  recorder.on_input_event(numbered(2));
  std::optional<Chunk> chunk = recorder.take_chunk(Clock::now() + 10s);
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->size(), 2u);
  EXPECT_EQ((*chunk)[1].words[0], 2u);
}

// The times are nanoseconds since the start, whatever the handler counts in.
TEST(Recorder, TimesAreSinceTheStart) {
  Recorder recorder(2, 2);
  const Clock::time_point start = Clock::now();
  recorder.set_start(start);
  std::this_thread::sleep_for(10ms);
  recorder.on_input_event(numbered(0));
  std::this_thread::sleep_for(30ms);
  recorder.on_input_event(numbered(1));  // the chunk is full: handed over
  std::this_thread::sleep_for(10ms);
  recorder.on_input_event(numbered(2));
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  std::vector<int64_t> times;
  for (const Chunk& chunk : recorder.take_rest())
    for (const RecordedEvent& e : chunk) times.push_back(e.since_start_ns);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[0], 10'000'000);
  EXPECT_GE(times[1] - times[0], 30'000'000);
  EXPECT_GE(times[2] - times[1], 10'000'000);
  EXPECT_LE(times[2], elapsed);
}

}  // namespace
}  // namespace tolvo::record
