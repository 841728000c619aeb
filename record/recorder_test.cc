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
  uint32_t most_ahead = 0;
  while (got.size() + 8 <= kEvents) {
    std::optional<Chunk> chunk = recorder.take_chunk(Clock::now() + 10s);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), 8u);
    got.insert(got.end(), chunk->begin(), chunk->end());
    std::this_thread::sleep_for(100us);
    // At most the chunks in hand ahead of what was taken.
    most_ahead = std::max(most_ahead, sent.load() - static_cast<uint32_t>(got.size()));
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
  EXPECT_LE(most_ahead, 3u * 8u);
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

TEST(Recorder, NothingHandedOverTimesOut) {
  Recorder recorder(4, 2);
  recorder.on_input_event(numbered(1));
  EXPECT_FALSE(recorder.take_chunk(Clock::now() + 20ms));
}

}  // namespace
}  // namespace tolvo::record
