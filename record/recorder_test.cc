#include "record/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "driver/events.h"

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
// order, in batches, and the sender waits for the writer rather than growing
// the memory.
TEST(RecorderRing, HandsOverEveryEventInOrderThroughAFixedRing) {
  constexpr uint32_t kEvents = 1000;
  Recorder recorder(32, 8);
  recorder.set_start(Clock::now());
  std::atomic<uint32_t> sent{0};
  std::thread library([&] {
    for (uint32_t n = 0; n < kEvents; ++n) {
      recorder.on_input_event(numbered(n));
      sent = n + 1;
    }
  });
  std::vector<RecordedEvent> got, batch;
  int64_t most_ahead = 0;
  while (got.size() < kEvents) {
    recorder.take(batch, Clock::now() + 10s);
    ASSERT_FALSE(batch.empty());
    EXPECT_LE(batch.size(), 8u);
    got.insert(got.end(), batch.begin(), batch.end());
    std::this_thread::sleep_for(100us);
    // At most the ring's room ahead of what was taken, and the one that waits
    // for room.
    most_ahead =
        std::max(most_ahead, static_cast<int64_t>(sent.load()) - static_cast<int64_t>(got.size()));
  }
  library.join();
  recorder.take_rest(batch);
  EXPECT_EQ(batch.size(), 0u);

  ASSERT_EQ(got.size(), kEvents);
  for (uint32_t n = 0; n < kEvents; ++n) {
    EXPECT_EQ(got[n].type, EVENT_DATA);
    EXPECT_EQ(got[n].words[0], n);
    if (n > 0) {
      EXPECT_GE(got[n].since_start_ns, got[n - 1].since_start_ns);
    }
  }
  EXPECT_LE(most_ahead, 32);
}

// A handler waiting for room goes on once the main thread stops writing, so
// that the library's stop, which waits for it, can return; the events of
// that time are kept, in order.
TEST(RecorderRing, StopWaitingReleasesAHandlerWaitingForTheWriter) {
  Recorder recorder(4, 2);
  std::atomic<bool> done{false};
  std::thread library([&] {
    for (uint32_t n = 0; n < 9; ++n) recorder.on_input_event(numbered(n));
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());  // waiting: the ring is full
  recorder.stop_waiting();
  library.join();
  std::vector<RecordedEvent> rest;
  recorder.take_rest(rest);
  std::vector<uint32_t> got;
  for (const RecordedEvent& e : rest) got.push_back(e.words[0]);
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// A slow device's events are there for the main thread as soon as it looks,
// though no batch is full.
TEST(RecorderRing, ASlowDevicesEventsAreTakenAtTheNextLook) {
  Recorder recorder(128, 64);
  recorder.set_start(Clock::now());
  std::vector<RecordedEvent> taken;
  recorder.take(taken, Clock::now() + 10ms);
  EXPECT_TRUE(taken.empty());
  recorder.on_input_event(numbered(1));
  recorder.take(taken, Clock::now() + 10ms);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].words[0], 1u);
  recorder.on_input_event(numbered(2));
  recorder.on_input_event(numbered(3));
  recorder.take(taken, Clock::now() + 10ms);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].words[0], 3u);
}

// The times are nanoseconds since the start.
TEST(RecorderRing, TimesAreSinceTheStart) {
  Recorder recorder(4, 2);
  const Clock::time_point start = Clock::now();
  recorder.set_start(start);
  std::this_thread::sleep_for(10ms);
  recorder.on_input_event(numbered(0));
  std::this_thread::sleep_for(30ms);
  recorder.on_input_event(numbered(1));
  std::this_thread::sleep_for(10ms);
  recorder.on_input_event(numbered(2));
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  std::vector<RecordedEvent> rest;
  recorder.take_rest(rest);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_GE(rest[0].since_start_ns, 10'000'000);
  EXPECT_GE(rest[1].since_start_ns - rest[0].since_start_ns, 30'000'000);
  EXPECT_GE(rest[2].since_start_ns - rest[1].since_start_ns, 10'000'000);
  EXPECT_LE(rest[2].since_start_ns, elapsed);
}

}  // namespace
}  // namespace tolvo::record
