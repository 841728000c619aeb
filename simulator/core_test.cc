/*
 * Runs the simulated Core inside the test process on small scenario texts and checks two records
 * of it: the events a handler collected and the lines of the trace file. The fixture names both
 * files in environment variables, which Core's constructor reads, so a test sets them before it
 * makes a Core. Events arrive on a thread of the Core's, so tests poll for a trace line or a
 * counter before they go on, and take final counts after stop has joined that thread. Where a bad
 * file must end the process, init runs in a death test's child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "driver/events.h"
#include "driver/tolvo.h"
#include "tests/harness/files.h"
#include "tests/harness/process.h"
#include "tests/harness/trace.h"

namespace tolvo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The one id whose motion steps carry camera events before the pointer event. Scenario texts write
// it as 0x0B8C000E and the trace as 0xb8c000e, without the leading zero.
constexpr unsigned kVekta = VEKTA_DEVICE_ID;

// Records what the library hands it, and on which thread.
class CollectingHandler final : public input::BaseInputHandler {
 public:
  // One handler call. The time is taken when the event is recorded, which for a blocked first call
  // is after its sleep.
  struct Received {
    input_event event;
    Clock::time_point when;
    std::thread::id thread;
  };

  void on_input_event(input_event event) override {
    // The sleep comes before the mutex is taken, so that received() is not held up by it. The
    // count is still 0 only in the first call, as a run delivers its events one at a time.
    if (block_first_ && count_ == 0) {
      inside_ = true;
      std::this_thread::sleep_for(milliseconds(200));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back({event, Clock::now(), std::this_thread::get_id()});
    // Raised after the event is stored and under the same lock, so that whoever has seen a count
    // of 3 finds at least three events in received().
    ++count_;
  }
  void hook_1() override {}
  void hook_2() override {}
  void hook_3() override {}

  size_t count() const { return count_; }
  // Returns a copy made under the lock, which the caller can walk while more events arrive.
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // The first call sleeps, so that a test can call into the Core meanwhile.
  void block_first() { block_first_ = true; }
  // Turns true when the blocked call begins and stays true after it has returned.
  bool inside() const { return inside_; }

 private:
  std::mutex mutex_;
  std::vector<Received> received_;
  // Atomic, like the two flags below, because tests poll it from their own thread without the
  // mutex.
  std::atomic<size_t> count_{0};
  std::atomic<bool> block_first_{false};
  std::atomic<bool> inside_{false};
};

// Waits, generously, for a condition that another thread brings about.
bool eventually(const std::function<bool()>& condition) {
  // A limit for failing tests alone: a condition that comes true is noticed at the next poll,
  // about a millisecond later.
  auto give_up = Clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    // Looked at after the condition has failed, so the condition is tested at least once even when
    // this thread was held up past the limit.
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// The number after the last `key` in the line, or -1 when the key is missing, which fails the
// lower bounds the tests put on it. With "elapsed_us=", a line ending in "delivered=6
// elapsed_us=90123" gives 90123. A key with no number after it makes stoll throw.
int64_t trailing_number(const std::string& line, const std::string& key) {
  size_t at = line.rfind(key);
  return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size()));
}

// Gives each test a directory and a trace file of its own, and sets the environment that Core's
// constructor reads. The variables belong to the whole process, so they are cleared before and
// after each test.
class CoreTest : public ::testing::Test {
 protected:
  test::TestDir dir_;
  // Built from dir_, which must therefore stay declared before it.
  std::string trace_path_ = dir_.file("trace");

  void SetUp() override {
    setenv("TOLVO_SIM_TRACE", trace_path_.c_str(), 1);
    // The variable may be set where the tests are started. Without it a Core takes the demo
    // scenario.
    unsetenv("TOLVO_SIM_SCENARIO");
    unsetenv("TOLVO_SIM_TRACE_CLOCK");
  }
  void TearDown() override {
    unsetenv("TOLVO_SIM_TRACE");
    unsetenv("TOLVO_SIM_SCENARIO");
    unsetenv("TOLVO_SIM_TRACE_CLOCK");
  }

  // Call it before the Core is made, as the constructor loads the file. A second call overwrites
  // the same file, so the text last written counts.
  void use_scenario(const std::string& text) {
    std::string path = dir_.file("scenario.cfg");
    test::write_file(path, text);
    setenv("TOLVO_SIM_SCENARIO", path.c_str(), 1);
  }
  // Reads the file at each call, so that it can be used while a Core is still writing.
  std::vector<std::string> trace() { return test::read_lines(trace_path_); }
  // The first line that begins with `prefix`, or "" when there is none. After two runs, "stop "
  // therefore finds the first run's line.
  std::string trace_line(const std::string& prefix) {
    for (const std::string& line : trace())
      if (line.rfind(prefix, 0) == 0) return line;
    return "";
  }
  // Waiting for "idle " means waiting until the scripted events and a finite motion are handled.
  // An endless motion does not write that line, so tests of one poll a counter instead.
  bool wait_for_line(const std::string& prefix) {
    return eventually([&] { return !trace_line(prefix).empty(); });
  }
};

TEST_F(CoreTest, SessionDeliversScriptedEventsInOrderOnItsOwnThread) {
  use_scenario(R"(
    devices = ( { id = 0x0B8C000E; address = 0x1A; name = "Vekta board";
      params = ( { name = "vekta.method"; value = 0xFFFFFFFF; } );
      events = ( { after = 0; type = 0; x = 0.5; y = 0.25; },
                 { after = 30.25; type = 1; },
                 { after = 60; type = 3; kind = 2; a = 45.0; b = -7; } ); } );
  )");
  // On the heap, so that it can be deleted, and "~Core" traced, before the lines are read.
  auto* core = new Core;
  core->init();
  // Three entries to begin with, so that a size of 1 afterwards shows the listing replaces the old
  // content and is not added to it.
  std::vector<connected_device_info> devices(3);
  core->update_devices(&devices);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Vekta board");
  CollectingHandler collector;
  core->set_input_handler(&collector);
  unsigned method = 0;
  // A value to recognise: a parameter that is not found must leave the caller's variable as it
  // was.
  unsigned other = 77;
  core->get_parameter(kVekta, "vekta.method", &method);
  core->get_parameter(kVekta, "x.gain", &other);
  EXPECT_EQ(method, 0xFFFFFFFFu);
  EXPECT_EQ(other, 77u);

  // No later than the run's own start, so an interval measured from here is never shorter than the
  // real one and the lower bounds below hold.
  Clock::time_point before_start = Clock::now();
  core->start(kVekta, 0x1A);
  // Written after the third event, so the stop that follows cannot cut the script short.
  ASSERT_TRUE(wait_for_line("idle "));
  core->stop(kVekta, 0x1A);
  core->set_input_handler(nullptr);
  core->shutdown();
  delete core;

  std::vector<CollectingHandler::Received> got = collector.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].event.type, EVENT_POINTER);
  EXPECT_EQ(got[0].event.pointer.x, 0.5f);
  EXPECT_EQ(got[0].event.pointer.y, 0.25f);
  EXPECT_EQ(got[1].event.type, EVENT_KEY);
  EXPECT_EQ(got[2].event.type, EVENT_DATA);
  EXPECT_EQ(got[2].event.data.kind, DATA_CAMERA_ANGLE);
  float angle;
  // Copies the bits of the float as they lie in value_a, with no conversion of the number.
  std::memcpy(&angle, &got[2].event.data.value_a, sizeof angle);
  EXPECT_EQ(angle, 45.0f);
  EXPECT_EQ(got[2].event.data.value_b, -7);
  // The scenario's times, which are in milliseconds: 30.25 there is 30250 microseconds here.
  const std::chrono::microseconds afters[] = {0us, 30250us, 60000us};
  for (size_t i = 0; i < got.size(); ++i) {
    // Not the test's thread, and the same one for the whole run.
    EXPECT_NE(got[i].thread, std::this_thread::get_id());
    EXPECT_EQ(got[i].thread, got[0].thread);
    // A lower bound and no upper one, since a busy machine may deliver late but no event may come
    // early.
    EXPECT_GE(got[i].when - before_start, afters[i]) << i;
  }

  std::vector<std::string> lines = trace();
  // Six lines up to the start, the idle line, and four from stop to the destructor. The idle line
  // is compared apart because its elapsed time varies.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(
      std::vector<std::string>(lines.begin(), lines.begin() + 6),
      (std::vector<std::string>{"init", "update_devices 1", "set_input_handler program",
                                "get_parameter 0xb8c000e vekta.method 4294967295",
                                "get_parameter 0xb8c000e x.gain none", "start 0xb8c000e 0x1a"}));
  EXPECT_EQ(lines[6].rfind("idle 0xb8c000e 0x1a delivered=3 elapsed_us=", 0), 0u) << lines[6];
  // The time runs from start to the return of the last handler call, and that event was due at 60
  // ms.
  EXPECT_GE(trailing_number(lines[6], "elapsed_us="), 60000);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end()),
            (std::vector<std::string>{"stop 0xb8c000e 0x1a delivered=3 dropped=0",
                                      "set_input_handler null", "shutdown", "~Core"}));
}

TEST_F(CoreTest, ListingFollowsThePresenceTimeline) {
  use_scenario(R"(
    devices = ( { id = 1; address = 2; name = "Comes and goes";
                  presence = ( { at = 0; status = 1; }, { at = 400; absent = true; } ); },
                { id = 3; address = 4; name = "Later"; presence = ( { at = 400; status = 0; } ); } );
  )");
  Core core;
  core.init();
  std::vector<connected_device_info> devices;
  // Must come within 400 ms of init. The second device has no entry before that time, so it is not
  // listed yet.
  core.update_devices(&devices);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, 1u);
  EXPECT_EQ(devices[0].status, 1u);
  // Puts the next listing past 400 ms, where the first device becomes absent and the second
  // appears. A status of 0 is still a listed device.
  std::this_thread::sleep_for(milliseconds(500));
  core.update_devices(&devices);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, 3u);
  EXPECT_EQ(devices[0].address, 4u);
  EXPECT_EQ(devices[0].status, 0u);
  core.shutdown();
}

// The delays let a test signal a program while it is inside init or
// update_devices; each line is already written then.
TEST_F(CoreTest, InitAndUpdateDevicesTakeTheirDelays) {
  use_scenario(R"(
    init_delay_ms = 100;
    update_devices_delay_ms = 1000;
    devices = ( { id = 1; address = 2; name = "P"; } );
  )");
  Core core;
  Clock::time_point before_init = Clock::now();
  core.init();
  EXPECT_GE(Clock::now() - before_init, milliseconds(100));
  std::vector<connected_device_info> devices;
  std::atomic<bool> returned{false};
  // Called on a second thread, so that this one can look at the trace while the call is still in
  // its delay.
  std::thread caller([&] {
    core.update_devices(&devices);
    returned = true;
  });
  EXPECT_TRUE(wait_for_line("update_devices 1"));
  // The line is written before the delay of a second and polled every millisecond, which leaves
  // most of that second for this check.
  EXPECT_FALSE(returned);
  // The listing is stored in `devices` after the delay, so it may be read here only once the
  // thread has ended.
  caller.join();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "P");
  core.shutdown();
}

// The Vekta board's stream: three camera events before each pointer event.
TEST_F(CoreTest, NoHandlerCallAfterStopReturnsUnderAnEndlessStream) {
  use_scenario(R"(
    devices = ( { id = 0x0B8C000E; address = 0x1A; name = "V";
                  motion = { count = 0; interval_us = 0; }; } );
  )");
  auto* core = new Core;
  core->init();
  CollectingHandler collector;
  core->set_input_handler(&collector);
  core->start(kVekta, 0x1A);
  // With a count of 0 the stream has no end, and with an interval of 0 each step is due at once.
  // Stop is thus called while events follow each other without a pause.
  ASSERT_TRUE(eventually([&] { return collector.count() > 2000; }));
  core->stop(kVekta, 0x1A);
  // Final, because stop has joined the delivery thread. The sleep below gives a stray call time to
  // show itself.
  size_t at_stop = collector.count();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(collector.count(), at_stop);
  core->shutdown();
  delete core;

  // The Core's own count must agree with the handler's: an event is either handed over and counted
  // or not handed over.
  EXPECT_EQ(trace_line("stop "),
            "stop 0xb8c000e 0x1a delivered=" + std::to_string(at_stop) + " dropped=0");
  // An endless stream ends by being stopped, and a stopped delivery returns before it would write
  // its idle line.
  EXPECT_EQ(trace_line("idle "), "");
  std::vector<CollectingHandler::Received> got = collector.received();
  const uint32_t kinds[] = {DATA_CAMERA_POSITION, DATA_CAMERA_ANGLE, DATA_CAMERA_WIDTH};
  // Takes whole groups of four and leaves out one that stop cut short: of 2003 events, 500 groups
  // are checked and the last three events are not.
  for (size_t i = 0; i + 4 <= got.size(); i += 4) {
    for (size_t k = 0; k < 3; ++k) {
      ASSERT_EQ(got[i + k].event.type, EVENT_DATA) << i;
      ASSERT_EQ(got[i + k].event.data.kind, kinds[k]) << i;
    }
    ASSERT_EQ(got[i + 3].event.type, EVENT_POINTER) << i;
  }
}

TEST_F(CoreTest, FiniteMotionIsSpacedAndEndsInIdle) {
  use_scenario(R"(
    devices = ( { id = 1; address = 2; name = "Panel";
                  events = ( { after = 10; type = 2; } );
                  motion = { count = 5; interval_us = 20000; }; } );
  )");
  Core core;
  core.init();
  CollectingHandler collector;
  core.set_input_handler(&collector);
  core.start(1, 2);
  ASSERT_TRUE(wait_for_line("idle "));
  core.stop(1, 2);
  core.shutdown();

  std::vector<CollectingHandler::Received> got = collector.received();
  // One scripted event and five motion steps. This id is not the Vekta board's, so a step is a
  // single pointer event.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].event.type, EVENT_STATUS);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].event.type, EVENT_POINTER);
  std::string idle = trace_line("idle ");
  EXPECT_EQ(idle.rfind("idle 0x1 0x2 delivered=6 elapsed_us=", 0), 0u) << idle;
  // The fifth pointer event is due 10 ms + 4 intervals after the start.
  EXPECT_GE(trailing_number(idle, "elapsed_us="), 90000);
  // Stopping after the idle line adds nothing to the counts.
  EXPECT_EQ(trace_line("stop "), "stop 0x1 0x2 delivered=6 dropped=0");
}

TEST_F(CoreTest, EventsWithoutAHandlerAreDroppedAndIdleAtTheLastDueTime) {
  use_scenario(R"(
    devices = ( { id = 1; address = 2; name = "Panel";
                  events = ( { after = 20; type = 1; }, { after = 50; type = 1; } ); } );
  )");
  Core core;
  core.init();
  // No handler is registered, so each event is dropped at its time and the run still goes on to
  // its end.
  core.start(1, 2);
  ASSERT_TRUE(wait_for_line("idle "));
  core.stop(1, 2);
  core.shutdown();
  // With no handler call to measure from, the idle line takes the last event's due time. That is
  // exactly 50 ms, or 50000 microseconds, however late the thread was, so the whole line can be
  // compared.
  EXPECT_EQ(trace_line("idle "), "idle 0x1 0x2 delivered=0 elapsed_us=50000");
  EXPECT_EQ(trace_line("stop "), "stop 0x1 0x2 delivered=0 dropped=2");
}

TEST_F(CoreTest, StopEndsAWaitForALateEvent) {
  use_scenario(R"(
    devices = ( { id = 1; address = 2; name = "Panel";
                  events = ( { after = 4000000; type = 1; } );
                  motion = { count = 0; interval_us = 4000000000; }; } );
  )");
  Core core;
  core.init();
  core.start(1, 2);
  core.stop(1, 2);  // would wait for more than an hour if the wait ignored it
  core.shutdown();
  // An event whose time has not come when the run stops counts neither as delivered nor as
  // dropped.
  EXPECT_EQ(trace_line("stop "), "stop 0x1 0x2 delivered=0 dropped=0");
}

// Times too far off for the clock's nanoseconds mean "never", not a time that
// wrapped into the past.
TEST_F(CoreTest, EventsAndUpdatesBeyondTheClocksRangeNeverFallDue) {
  // The event's 10000000000000 ms are 10^19 ns, more than the roughly 9.2 * 10^18 that a signed
  // 64-bit count can hold.
  use_scenario(R"(
    devices = ( { id = 1; address = 2; name = "Panel";
                  events = ( { after = 10000000000000L; type = 1; } ); } );
    settings_updates = ( { after = 9223372036854775807L; id = 1; name = "Wrapped"; } );
  )");
  Core core;
  core.init();
  input::InputHandler library;
  // This run has no handler: an event with a wrapped time would be due at once and show up as
  // dropped. The second run has the library's handler, where a wrapped update would leave its
  // settings.
  core.start(1, 2);
  // Time enough for a delivery thread to act on something that had wrongly fallen due.
  std::this_thread::sleep_for(milliseconds(50));
  core.stop(1, 2);
  core.set_input_handler(&library);
  core.start(1, 2);
  std::this_thread::sleep_for(milliseconds(50));
  core.stop(1, 2);
  core.shutdown();
  // The line of the first run, as trace_line returns the earliest match.
  EXPECT_EQ(trace_line("stop "), "stop 0x1 0x2 delivered=0 dropped=0");
  EXPECT_TRUE(library.get_settings().empty());
}

TEST_F(CoreTest, ReplacedHandlerIsNeverCalledAgain) {
  use_scenario(R"(
    devices = ( { id = 1; address = 2; name = "Panel"; motion = { count = 0; interval_us = 0; }; } );
  )");
  Core core;
  core.init();
  CollectingHandler first;
  CollectingHandler second;
  core.set_input_handler(&first);
  core.start(1, 2);
  ASSERT_TRUE(eventually([&] { return first.count() > 100; }));
  core.set_input_handler(&second);
  // Already final: a handler call holds the registry lock, and set_input_handler takes the same
  // lock to change the handler. When it returns, no call to the old handler is in progress and
  // later events go to the new one.
  size_t first_count = first.count();
  ASSERT_TRUE(eventually([&] { return second.count() > 100; }));
  EXPECT_EQ(first.count(), first_count);

  auto* library = new input::InputHandler;
  // From here on the second handler's count is final too, for the same reason as the first one's
  // above.
  core.set_input_handler(library);
  delete library;  // while registered: the stream goes on to no handler
  size_t second_count = second.count();
  // Nothing shows a drop before the stop line, so this leaves the endless
  // stream time enough for some even when the delivery thread waits for a CPU.
  std::this_thread::sleep_for(milliseconds(200));
  core.stop(1, 2);
  core.shutdown();
  // Destroying the library's handler must not bring back an earlier one.
  EXPECT_EQ(second.count(), second_count);
  std::string stop = trace_line("stop ");
  // A missing count reads as -1 and fails this as well.
  EXPECT_GT(trailing_number(stop, "dropped="), 0) << stop;
  EXPECT_NE(trace_line("violation ~InputHandler while registered and 0x1 0x2 runs"), "");
}

TEST_F(CoreTest, SettingsUpdatesReachOnlyTheLibrarysHandler) {
  use_scenario(R"(
    devices = ( { id = 0x0B8C000E; address = 0x1A; name = "V"; events = ( { after = 30; type = 1; } ); } );
    settings_updates = (
      { after = 0; id = 0x0B8C000E; name = "Calibrated";
        calibration = [ 1.0, 0.0, 0.5, 0.0, 1.0, 0.25, 0.0, 0.0 ];
        params = ( { name = "x.gain"; value = 3; } ); },
      { after = 0; id = 0x99; name = "Other device"; }
    );
  )");
  Core core;
  core.init();
  input::InputHandler library;
  DeviceSettingsMap stored;
  stored[kVekta].id = kVekta;
  // The update does not name this parameter. That it is still there at the end shows that an
  // update's params are merged into the stored ones.
  stored[kVekta].params["y.gain"] = 5;
  library.set_settings(stored);
  core.set_input_handler(&library);
  core.start(kVekta, 0x1A);
  // The update is due at 0 and the event at 30 ms. Updates that fall due before an event are
  // applied before it, so the settings are in place when this line appears.
  ASSERT_TRUE(wait_for_line("idle "));
  core.stop(kVekta, 0x1A);
  DeviceSettingsMap settings = library.get_settings();
  // One entry: start picks out the updates for the device it runs, and the one for 0x99 is not
  // among them.
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[kVekta].name, "Calibrated");
  EXPECT_EQ(settings[kVekta].calibration,
            (std::array<float, 8>{1.0f, 0.0f, 0.5f, 0.0f, 1.0f, 0.25f, 0.0f, 0.0f}));
  EXPECT_EQ(settings[kVekta].params,
            (std::map<std::string, uint32_t>{{"x.gain", 3}, {"y.gain", 5}}));

  // A library handler that exists but is not registered. The update must not find its way to it
  // while a program's handler is in the slot.
  input::InputHandler unregistered;
  CollectingHandler program;
  core.set_input_handler(&program);
  core.start(kVekta, 0x1A);
  // The event comes after the update's turn, so once it has arrived the update has been dealt
  // with.
  ASSERT_TRUE(eventually([&] { return program.count() == 1; }));
  core.stop(kVekta, 0x1A);
  core.shutdown();
  EXPECT_TRUE(unregistered.get_settings().empty());
}

// Calls back into the library from the delivery thread.
class CallingBack final : public input::BaseInputHandler {
 public:
  CallingBack(Core* core, input::InputHandler* library) : core_(core), library_(library) {}
  // The order of the calls is the order of the trace lines that the test expects. The Core's own
  // methods see that they are inside a handler call and return -1. Without that, stop would wait
  // for the very thread it runs on.
  void on_input_event(input_event) override {
    core_->stop(1, 2);
    core_->shutdown();
    unsigned value = 0;
    core_->get_parameter(1, "p", &value);
    // Not a method of the Core: it is traced as a violation because a device runs, but it still
    // answers.
    library_->get_settings();
    core_->set_input_handler(this);
    // Set last, so that a test that sees it knows that each of the calls has returned.
    called_ = true;
  }
  void hook_1() override {}
  void hook_2() override {}
  void hook_3() override {}
  bool called() const { return called_; }

 private:
  Core* core_;
  input::InputHandler* library_;
  // Written on the delivery thread and polled by the test.
  std::atomic<bool> called_{false};
};

TEST_F(CoreTest, AHandlerCallingBackIsRefusedWithoutDeadlock) {
  use_scenario(
      R"(devices = ( { id = 1; address = 2; name = "P"; events = ( { after = 0; type = 1; } );
                                params = ( { name = "p"; value = 9; } ); } );)");
  Core core;
  input::InputHandler library;
  CallingBack handler(&core, &library);
  core.init();
  core.set_input_handler(&handler);
  core.start(1, 2);
  ASSERT_TRUE(eventually([&] { return handler.called(); }));
  // The event in progress is the run's last, and stopping is tested before an event, not after it.
  // The idle line is therefore written even when this stop comes at once.
  core.stop(1, 2);
  core.shutdown();
  std::vector<std::string> lines = trace();
  // Three lines before the event, six from inside the handler, then idle, stop and shutdown. The
  // Core and the library's handler are still alive here, so their destructors have not added any.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 9),
            (std::vector<std::string>{"violation stop from the input handler",
                                      "violation shutdown from the input handler",
                                      "violation get_parameter from the input handler",
                                      "violation get_settings while 0x1 0x2 runs", "get_settings 0",
                                      "violation set_input_handler from the input handler"}));
  EXPECT_EQ(lines[9].rfind("idle 0x1 0x2 delivered=1 ", 0), 0u) << lines[9];
  EXPECT_EQ(lines[10], "stop 0x1 0x2 delivered=1 dropped=0");
  EXPECT_EQ(lines[11], "shutdown");
}

TEST_F(CoreTest, ClockStampsEveryLineAndStopWithTheTimeOfTheCall) {
  // Must precede the Core, whose constructor reads it.
  setenv("TOLVO_SIM_TRACE_CLOCK", "1", 1);
  use_scenario(
      R"(devices = ( { id = 1; address = 2; name = "P"; events = ( { after = 0; type = 1; } ); } );)");
  // Microseconds since the steady clock's epoch, to be compared with the stamps in the trace.
  auto micros = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  };
  Clock::time_point before = Clock::now();
  auto* core = new Core;
  core->init();
  CollectingHandler collector;
  collector.block_first();
  core->set_input_handler(&collector);
  core->start(1, 2);
  // The handler is now in its sleep of 200 ms, so the stop below is called while an event is being
  // handled.
  ASSERT_TRUE(eventually([&] { return collector.inside(); }));
  Clock::time_point stop_called = Clock::now();
  core->stop(1, 2);
  core->shutdown();
  delete core;
  Clock::time_point after = Clock::now();

  std::vector<std::string> lines = trace();
  ASSERT_EQ(lines.size(), 7u);
  int64_t previous = micros(before);
  for (const std::string& line : lines) {
    int64_t t = test::clock_stamp_us(line);
    EXPECT_GE(t, previous) << line;
    EXPECT_LE(t, micros(after)) << line;
    // The idle line is left out as a bound. It is written while stop waits, yet stop's line, which
    // follows it, bears the earlier time of its call.
    if (line.rfind("idle", 0) != 0) previous = t;
  }
  std::string stop = trace_line("stop ");
  EXPECT_EQ(stop.rfind("stop 0x1 0x2 delivered=1 dropped=0 t=", 0), 0u) << stop;
  // Stamped when called, before the handler call in progress returned.
  EXPECT_GE(test::clock_stamp_us(stop), micros(stop_called));
  // The handler records its time after the sleep. A stamp taken when stop returned would be later
  // than that.
  EXPECT_LT(test::clock_stamp_us(stop), micros(collector.received()[0].when));
}

// Each broken promise is traced, and the call is ignored or proceeds.
TEST_F(CoreTest, ViolationsAreTracedAndSurvived) {
  // The Vekta board's id and address as the trace prints them.
  const std::string A = "0xb8c000e 0x1a";
  // `calls` gets the pointer by reference: a case that deletes the Core sets it to null, which
  // tells the loop below not to use it again.
  struct Case {
    const char* name;
    std::function<void(Core*& core)> calls;
    std::vector<std::string> lines;
  } cases[] = {
      {"calls before init",
       [](Core*& core) {
         // Two entries to begin with, since a refused update_devices must empty the vector and not
         // leave an old listing in it.
         std::vector<connected_device_info> devices(2);
         unsigned value = 7;
         core->update_devices(&devices);
         core->set_input_handler(nullptr);
         core->start(kVekta, 0x1A);
         core->stop(kVekta, 0x1A);
         core->get_parameter(kVekta, "vekta.method", &value);
         // Refused before init like the others, so it does not count as a shutdown.
         core->shutdown();
         EXPECT_TRUE(devices.empty());
         EXPECT_EQ(value, 7u);
       },
       {"violation update_devices before init", "violation set_input_handler before init",
        "violation start before init", "violation stop before init",
        "violation get_parameter before init", "violation shutdown before init"}},
      {"init twice",
       [](Core*& core) {
         core->init();
         core->init();
       },
       {"init", "violation init twice"}},
      {"calls after shutdown",
       [](Core*& core) {
         std::vector<connected_device_info> devices(2);
         core->init();
         core->shutdown();
         core->start(kVekta, 0x1A);
         core->update_devices(&devices);
         // Reported as a second init: a Core that has been shut down cannot be started up again.
         core->init();
         core->shutdown();
         EXPECT_TRUE(devices.empty());
       },
       {"init", "shutdown", "violation start after shutdown",
        "violation update_devices after shutdown", "violation init twice",
        "violation shutdown twice"}},
      {"start while a device runs",
       [](Core*& core) {
         core->init();
         // The device has no events, so start itself writes the idle line, before the delivery
         // thread exists. That keeps the order of the expected lines fixed.
         core->start(kVekta, 0x1A);
         core->start(5, 6);
         // Works as usual, which shows that the refused start left the running device alone.
         core->stop(kVekta, 0x1A);
       },
       {"init", "start " + A, "idle " + A + " delivered=0 elapsed_us=0",
        "violation start while " + A + " runs", "stop " + A + " delivered=0 dropped=0"}},
      {"stop of a pair that does not run",
       [](Core*& core) {
         core->init();
         core->stop(kVekta, 0x1A);
         core->start(5, 6);  // not in the scenario: runs with no events
         // Refused although a device runs, since both id and address must match. The run goes on
         // until the stop with the right pair.
         core->stop(kVekta, 0x1A);
         core->stop(5, 6);
       },
       {"init", "violation stop of " + A + ", which is not running", "start 0x5 0x6",
        "idle 0x5 0x6 delivered=0 elapsed_us=0",
        "violation stop of " + A + ", which is not running", "stop 0x5 0x6 delivered=0 dropped=0"}},
      {"shutdown while a device runs",
       [](Core*& core) {
         core->init();
         core->start(kVekta, 0x1A);
         // Ends the run itself, with a violation line but no stop line.
         core->shutdown();
         delete core;
         core = nullptr;
       },
       {"init", "start " + A, "idle " + A + " delivered=0 elapsed_us=0",
        "violation shutdown while " + A + " runs", "shutdown", "~Core"}},
      {"Core destroyed without shutdown",
       [](Core*& core) {
         core->init();
         // An initialised Core without a run: one violation, then the destructor's own line.
         delete core;
         core = nullptr;
       },
       {"init", "violation ~Core without shutdown", "~Core"}},
      {"Core destroyed while a device runs",
       [](Core*& core) {
         core->init();
         core->start(kVekta, 0x1A);
         // Two promises are broken here, and the missing shutdown is traced first. The run is
         // ended before the Core goes.
         delete core;
         core = nullptr;
       },
       {"init", "start " + A, "idle " + A + " delivered=0 elapsed_us=0",
        "violation ~Core without shutdown", "violation ~Core while " + A + " runs", "~Core"}},
      {"settings used while a device runs",
       [](Core*& core) {
         input::InputHandler handler;
         core->init();
         core->set_input_handler(&handler);
         core->start(kVekta, 0x1A);
         // A violation that is traced and then carried out: the one entry stored here is what
         // get_settings finds on the next line.
         handler.set_settings({{1, {}}});
         EXPECT_EQ(handler.get_settings().size(), 1u);
         core->stop(kVekta, 0x1A);
         // The handler is destroyed when this function returns, before the loop reads the trace,
         // so its line is the last one expected.
         core->set_input_handler(nullptr);
       },
       {"init", "set_input_handler library", "start " + A,
        "idle " + A + " delivered=0 elapsed_us=0", "violation set_settings while " + A + " runs",
        "set_settings 1", "violation get_settings while " + A + " runs", "get_settings 1",
        "stop " + A + " delivered=0 dropped=0", "set_input_handler null", "~InputHandler"}},
      {"InputHandler destroyed while registered and a device runs",
       [](Core*& core) {
         auto* handler = new input::InputHandler;
         core->init();
         core->set_input_handler(handler);
         core->start(kVekta, 0x1A);
         // While a device runs this is a violation; the same deletion after the last stop, in the
         // next case, is not. Either way the handler leaves the Core's slot.
         delete handler;
         core->stop(kVekta, 0x1A);
       },
       {"init", "set_input_handler library", "start " + A,
        "idle " + A + " delivered=0 elapsed_us=0",
        "violation ~InputHandler while registered and " + A + " runs", "~InputHandler",
        "stop " + A + " delivered=0 dropped=0"}},
      {"InputHandler destroyed while registered after the last stop: no violation",
       [](Core*& core) {
         auto* handler = new input::InputHandler;
         core->init();
         core->set_input_handler(handler);
         core->start(kVekta, 0x1A);
         core->stop(kVekta, 0x1A);
         delete handler;
         core->start(kVekta, 0x1A);  // must not reach the destroyed handler
         core->stop(kVekta, 0x1A);
         core->shutdown();
         delete core;
         core = nullptr;
       },
       {"init", "set_input_handler library", "start " + A,
        "idle " + A + " delivered=0 elapsed_us=0", "stop " + A + " delivered=0 dropped=0",
        "~InputHandler", "start " + A, "idle " + A + " delivered=0 elapsed_us=0",
        "stop " + A + " delivered=0 dropped=0", "shutdown", "~Core"}},
  };
  // One listed device without events, so the cases' traces do not depend on timing.
  use_scenario(R"(devices = ( { id = 0x0B8C000E; address = 0x1A; name = "V"; } );)");
  for (const Case& c : cases) {
    // Removed before the Core is made, so that each case starts with an empty trace.
    std::remove(trace_path_.c_str());
    Core* core = new Core;
    c.calls(core);
    // Compared before the clean-up below, so a case lists just the lines of its own calls. What
    // the clean-up adds goes with the file when the next case starts.
    EXPECT_EQ(trace(), c.lines) << c.name;
    if (core) {
      core->shutdown();
      delete core;
    }
  }
}

TEST_F(CoreTest, BadFilesEndTheProcessAtInit) {
  std::string scenario = dir_.file("scenario.cfg");
  // The value is missing on the second line of the text, which is the line number the message must
  // give.
  use_scenario("devices = (\n  { id = 1; address = ; }\n);\n");
  // The whole statement runs in the death test's child, constructor included, so the child reads
  // the environment set above. The constructor only keeps the error; init writes it and exits with
  // 2.
  EXPECT_EXIT((new Core)->init(), ::testing::ExitedWithCode(2),
              "^tolvo-sim: " + scenario + ":2: syntax error\n$");
  use_scenario("devices = ( { id = 1; address = 2; } );\n");
  // The text parses here, but the device lacks a name. The brackets are escaped because the
  // expected message is a regular expression.
  EXPECT_EXIT((new Core)->init(), ::testing::ExitedWithCode(2),
              "^tolvo-sim: " + scenario + ": devices.\\[0\\].name: missing\n$");
  std::string missing = dir_.file("missing.cfg");
  setenv("TOLVO_SIM_SCENARIO", missing.c_str(), 1);
  EXPECT_EXIT(
      (new Core)->init(), ::testing::ExitedWithCode(2),
      "^tolvo-sim: " + missing + ": cannot read the scenario file: No such file or directory\n$");
  // Leaves the trace file as the one thing that can fail.
  unsetenv("TOLVO_SIM_SCENARIO");
  std::string unopenable = dir_.file("no/such/dir/trace");
  setenv("TOLVO_SIM_TRACE", unopenable.c_str(), 1);
  EXPECT_EXIT(
      (new Core)->init(), ::testing::ExitedWithCode(2),
      "^tolvo-sim: " + unopenable + ": cannot open the trace file: No such file or directory\n$");
}

// A FIFO as the trace: without a reader the open fails at once instead of
// waiting for one; with a reader the lines arrive as they would in a file.
TEST_F(CoreTest, TraceToAFifo) {
  std::string fifo = dir_.file("trace.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("TOLVO_SIM_TRACE", fifo.c_str(), 1);
  // Opening a FIFO for writing without blocking fails while no process has it open for reading,
  // and this is the system's text for that error.
  EXPECT_EXIT((new Core)->init(), ::testing::ExitedWithCode(2),
              "^tolvo-sim: " + fifo + ": cannot open the trace file: No such device or address\n$");

  // Without O_NONBLOCK this open would wait for a writer, which is made further down on the same
  // thread.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    // In a block of its own, so that the destructor's line is in the pipe before the read.
    Core core;
    core.init();
    core.shutdown();
  }
  // More than enough for the three lines, 20 bytes in all, which one read then takes together.
  std::string received(256, '\0');
  ssize_t length = read(reader, received.data(), received.size());
  close(reader);
  // Must hold before the resize: a failed read gives -1, which the cast would turn into a huge
  // size.
  ASSERT_GT(length, 0);
  received.resize(static_cast<size_t>(length));
  EXPECT_EQ(received, "init\nshutdown\n~Core\n");
}

// SetUp has cleared the scenario variable, so the constructor takes the built-in scenario and no
// file is read.
TEST_F(CoreTest, DemoScenarioWithoutAFile) {
  Core core;
  core.init();
  std::vector<connected_device_info> devices;
  core.update_devices(&devices);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, kVekta);
  EXPECT_EQ(devices[1].name, "Touch panel (simulated)");
  CollectingHandler collector;
  core.set_input_handler(&collector);
  core.start(devices[1].id, devices[1].address);
  // At least three, as more events may arrive before the stop.
  ASSERT_TRUE(eventually([&] { return collector.count() >= 3; }));
  core.stop(devices[1].id, devices[1].address);
  core.shutdown();
  for (const CollectingHandler::Received& r : collector.received())
    EXPECT_EQ(r.event.type, EVENT_POINTER);
}

}  // namespace
}  // namespace tolvo
