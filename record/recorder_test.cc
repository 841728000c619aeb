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

// A fast sender and a writer that takes its time: the sender never waits,
// the events that found the ring full are counted, and those kept arrive in
// order, in batches, never more than the ring's room ahead of the writer.
TEST(RecorderRing, KeepsWhatFitsInOrderAndCountsTheRest) {
  constexpr uint32_t kEvents = 20000;
  Recorder recorder(32, 8);
  recorder.set_start(Clock::now());
  std::atomic<bool> sent_all{false};
  std::thread library([&] {
    for (uint32_t n = 0; n < kEvents; ++n) recorder.on_input_event(numbered(n));
    sent_all = true;
  });
  std::vector<RecordedEvent> got, batch;
  while (!sent_all.load()) {
    recorder.take(batch, Clock::now() + 1ms);
    EXPECT_LE(batch.size(), 8u);
    got.insert(got.end(), batch.begin(), batch.end());
    std::this_thread::sleep_for(100us);
  }
  library.join();
  recorder.take_rest(batch);
  EXPECT_LE(batch.size(), 32u);
  got.insert(got.end(), batch.begin(), batch.end());

  const LostEvents lost = recorder.lost();
  EXPECT_EQ(got.size() + lost.count, kEvents);
  EXPECT_EQ(recorder.lost_so_far(), lost.count);
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_GT(got[i].words[0], got[i - 1].words[0]);
    EXPECT_GE(got[i].since_start_ns, got[i - 1].since_start_ns);
  }
}

// Nobody takes: the handler returns at once all the same, the ring holds the
// first events and the others are counted, with the times of the first and
// the last of them.
TEST(RecorderRing, AFullRingNeverHoldsTheLibrarysThread) {
  Recorder recorder(4, 2);
  const Clock::time_point start = Clock::now();
  recorder.set_start(start);
  std::thread library([&] {
    for (uint32_t n = 0; n < 9; ++n) {
      recorder.on_input_event(numbered(n));
      std::this_thread::sleep_for(2ms);
    }
  });
  library.join();
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  std::vector<RecordedEvent> rest;
  recorder.take_rest(rest);
  std::vector<uint32_t> got;
  got.reserve(rest.size());
  for (const RecordedEvent& e : rest) got.push_back(e.words[0]);
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 3}));
  const LostEvents lost = recorder.lost();
  EXPECT_EQ(lost.count, 5u);
  EXPECT_GE(lost.first_ns, rest.back().since_start_ns + 2'000'000);
  EXPECT_GE(lost.last_ns, lost.first_ns + int64_t{4} * 2'000'000);
  EXPECT_LE(lost.last_ns, elapsed);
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
