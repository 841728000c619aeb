// The simulated Core: lists the scenario's devices and, between start and
// stop, delivers a device's scripted events and motion stream to the
// registered handler on a thread of its own per run.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "driver/events.h"
#include "driver/tolvo.h"
#include "shared/format.h"
#include "simulator/motion.h"
#include "simulator/registry.h"
#include "simulator/scenario.h"
#include "simulator/settings_update.h"
#include "simulator/trace.h"

namespace tolvo {
namespace {

using sim::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

enum class Stage { constructed, initialised, shut_down };

// One start-to-stop of a device.
struct Run {
  sim::DevicePair pair;
  const sim::Device* device = nullptr;              // null: the scenario does not list the pair
  std::vector<const sim::SettingsUpdate*> updates;  // in order of `after`
  Clock::time_point start;
  sim::HandlerSlot* slot = nullptr;

  std::mutex mutex;
  std::condition_variable wake;
  // Tested before each event without the lock; set under `mutex`, and read
  // under it by the waits' predicate, so that no wake-up is lost between a
  // wait's test and its sleep.
  std::atomic<bool> stopping{false};

  // Written by the delivery thread; read by others only after it has ended.
  uint64_t delivered = 0;
  uint64_t dropped = 0;
  std::thread thread;
};

bool has_events(const Run& run) {
  return run.device && (!run.device->events.empty() || run.device->motion);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

int64_t elapsed_us(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<microseconds>(to - from).count();
}

// `us` after `start`. A scenario may write times that the clock's nanoseconds
// cannot hold; they mean "not before stop", never a time wrapped into the past.
Clock::time_point after_start(Clock::time_point start, int64_t us) {
  auto room = std::chrono::duration_cast<microseconds>(Clock::time_point::max() - start);
  if (us >= room.count()) return Clock::time_point::max();
  return start + microseconds(us);
}

// The delivery thread of one run.
class Delivery {
 public:
  explicit Delivery(Run& run) : run_(run) {}

  void operator()() {
    if (!deliver_events()) return;
    if (has_events(run_)) {
      int64_t elapsed =
          last_return_ ? elapsed_us(run_.start, *last_return_) : elapsed_us(run_.start, last_due_);
      sim::trace("idle " + sim::pair_0x(run_.pair) + " delivered=" +
                 std::to_string(run_.delivered) + " elapsed_us=" + std::to_string(elapsed));
    }
    while (next_update_ < run_.updates.size())
      if (!apply_next_update()) return;
  }

 private:
  Run& run_;
  size_t next_update_ = 0;
  std::optional<Clock::time_point> last_return_;  // of the last handler call
  Clock::time_point last_due_;                    // of the last event handled

  // False when the run is told to stop first.
  bool sleep_until(Clock::time_point due) {
    // A stream with no interval is always due: skip the condition variable,
    // whose timed wait costs a system call even when the time has passed.
    if (Clock::now() >= due) return !run_.stopping.load();
    std::unique_lock<std::mutex> lock(run_.mutex);
    return !run_.wake.wait_until(lock, due, [this] { return run_.stopping.load(); });
  }

  Clock::time_point update_due() const {
    return after_start(run_.start, run_.updates[next_update_]->after_us);
  }

  bool apply_next_update() {
    if (!sleep_until(update_due())) return false;
    {
      sim::RegistryLock lock;
      if (DeviceSettingsMap* settings = sim::library_settings(run_.slot->handler))
        sim::apply_settings_update(*run_.updates[next_update_], settings);
    }
    ++next_update_;
    return true;
  }

  // Waits for `due`, applying the settings updates that fall due first.
  bool wait_for(Clock::time_point due) {
    while (next_update_ < run_.updates.size() && update_due() <= due)
      if (!apply_next_update()) return false;
    return sleep_until(due);
  }

  // Hands one event to the registered handler, or drops it when there is none.
  bool hand(const input_event& event, Clock::time_point due) {
    sim::RegistryLock lock;
    if (run_.stopping.load()) return false;
    last_due_ = due;
    input::BaseInputHandler* handler = run_.slot->handler;
    if (!handler) {
      ++run_.dropped;
      return true;
    }
    {
      sim::HandlerCall call;
      handler->on_input_event(event);
    }
    ++run_.delivered;
    last_return_ = Clock::now();
    return true;
  }

  // False when stopped before every scripted and finite motion event was
  // handled (an endless motion only ends that way).
  bool deliver_events() {
    if (!run_.device) return true;
    Clock::time_point due = run_.start;
    for (const sim::ScriptedEvent& scripted : run_.device->events) {
      // Each no sooner than its `after`, and never before the previous one;
      // one reached late is still due at its `after`, as the idle line says.
      due = std::max(after_start(run_.start, scripted.after_us), due);
      if (!wait_for(due) || !hand(scripted.event, due)) return false;
    }
    if (!run_.device->motion) return true;
    const sim::Motion& motion = *run_.device->motion;
    due = std::max(due, Clock::now());
    for (uint64_t step = 0; motion.count == 0 || step < motion.count; ++step) {
      if (!wait_for(due)) return false;
      input_event pointer = sim::motion_pointer(step);
      if (run_.pair.id == VEKTA_DEVICE_ID) {
        for (const input_event& data : sim::camera_events(pointer.pointer.x, pointer.pointer.y))
          if (!hand(data, due)) return false;
      }
      if (!hand(pointer, due)) return false;
      // A slow handler delays the stream; it never catches up in a burst.
      due = std::max(due + microseconds(motion.interval_us), Clock::now());
    }
    return true;
  }
};

// Delivery threads block every signal, so that a program's stop signal reaches
// one of its own threads and never one that is about to end with its run.
std::thread start_delivery(Run& run) {
  sigset_t all_signals;
  sigset_t previous;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
  std::thread thread{Delivery(run)};
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

// A call from a handler runs on a delivery thread, which neither may touch the
// Core's state, kept by the caller's main thread, nor can wait for its own end.
bool from_handler(const char* call) {
  if (!sim::inside_handler_call()) return false;
  sim::trace(std::string("violation ") + call + " from the input handler");
  return true;
}

}  // namespace

struct Core::State {
  sim::Scenario scenario;
  std::string init_error;  // what init reports when the environment named a bad file
  Stage stage = Stage::constructed;
  Clock::time_point init_time;
  sim::HandlerSlot slot;  // guarded by the registry lock
  std::unique_ptr<Run> run;

  // Traces the violation of a call made before init or after shutdown.
  bool usable(const char* call) const {
    if (from_handler(call)) return false;
    if (stage == Stage::initialised) return true;
    sim::trace(std::string("violation ") + call +
               (stage == Stage::constructed ? " before init" : " after shutdown"));
    return false;
  }

  // Ends the run's delivery and waits for its thread.
  void end_run() {
    {
      std::lock_guard<std::mutex> lock(run->mutex);
      run->stopping = true;
    }
    run->wake.notify_all();
    run->thread.join();
    sim::RegistryLock lock;
    slot.running.reset();
  }
};

Core::Core() : state_(new State) {
  state_->init_error = sim::open_trace(env("TOLVO_SIM_TRACE"), env("TOLVO_SIM_TRACE_CLOCK") == "1");
  std::string scenario_path = env("TOLVO_SIM_SCENARIO");
  if (scenario_path.empty()) {
    state_->scenario = sim::demo_scenario();
  } else if (state_->init_error.empty()) {
    state_->init_error = sim::load_scenario(scenario_path, state_->scenario);
  }
  sim::RegistryLock lock;
  sim::add_slot(&state_->slot);
}

Core::~Core() {
  if (state_->stage != Stage::shut_down) sim::trace("violation ~Core without shutdown");
  if (state_->run) {
    sim::trace("violation ~Core while " + sim::pair_0x(state_->run->pair) + " runs");
    state_->end_run();
  }
  {
    sim::RegistryLock lock;
    sim::remove_slot(&state_->slot);
  }
  sim::trace("~Core");
  delete state_;
}

int Core::init() {
  Clock::time_point called = Clock::now();
  if (from_handler("init")) return -1;
  if (state_->stage != Stage::constructed) {
    sim::trace("violation init twice");
    return -1;
  }
  if (!state_->init_error.empty()) {
    std::string line = "tolvo-sim: " + state_->init_error + "\n";
    ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    (void)written;
    std::exit(2);
  }
  state_->stage = Stage::initialised;
  state_->init_time = called;
  sim::trace("init", called);
  std::this_thread::sleep_for(milliseconds(state_->scenario.init_delay_ms));
  return 0;
}

int Core::update_devices(std::vector<connected_device_info>* devices) {
  Clock::time_point called = Clock::now();
  if (!state_->usable("update_devices")) {
    if (devices) devices->clear();
    return -1;
  }
  // The listing is that of the moment of the call, and its line is written
  // before the delay, so that a test can tell when a program is inside it.
  int64_t since_init = std::chrono::duration_cast<microseconds>(called - state_->init_time).count();
  std::vector<connected_device_info> listed = sim::devices_at(state_->scenario, since_init);
  sim::trace("update_devices " + std::to_string(listed.size()), called);
  std::this_thread::sleep_for(milliseconds(state_->scenario.update_devices_delay_ms));
  if (!devices) return -1;
  *devices = std::move(listed);
  return 0;
}

int Core::set_input_handler(input::BaseInputHandler* handler) {
  if (!state_->usable("set_input_handler")) return -1;
  sim::RegistryLock lock;
  state_->slot.handler = handler;
  const char* kind = !handler ? "null" : sim::library_settings(handler) ? "library" : "program";
  sim::trace(std::string("set_input_handler ") + kind);
  return 0;
}

int Core::start(unsigned id, unsigned address) {
  Clock::time_point called = Clock::now();
  if (!state_->usable("start")) return -1;
  if (state_->run) {
    sim::trace("violation start while " + sim::pair_0x(state_->run->pair) + " runs");
    return -1;
  }
  auto run = std::make_unique<Run>();
  run->pair = {id, address};
  run->device = sim::find_device(state_->scenario, id, address);
  for (const sim::SettingsUpdate& update : state_->scenario.settings_updates)
    if (update.id == id) run->updates.push_back(&update);
  std::stable_sort(run->updates.begin(), run->updates.end(),
                   [](const sim::SettingsUpdate* a, const sim::SettingsUpdate* b) {
                     return a->after_us < b->after_us;
                   });
  run->start = called;
  run->slot = &state_->slot;
  {
    sim::RegistryLock lock;
    state_->slot.running = run->pair;
  }
  sim::trace("start " + sim::pair_0x(run->pair), called);
  if (!has_events(*run))
    sim::trace("idle " + sim::pair_0x(run->pair) + " delivered=0 elapsed_us=0");
  run->thread = start_delivery(*run);
  state_->run = std::move(run);
  return 0;
}

int Core::stop(unsigned id, unsigned address) {
  Clock::time_point called = Clock::now();
  if (!state_->usable("stop")) return -1;
  Run* run = state_->run.get();
  if (!run || run->pair.id != id || run->pair.address != address) {
    sim::trace("violation stop of " + sim::pair_0x({id, address}) + ", which is not running");
    return -1;
  }
  state_->end_run();
  sim::trace("stop " + sim::pair_0x(run->pair) + " delivered=" + std::to_string(run->delivered) +
                 " dropped=" + std::to_string(run->dropped),
             called);
  state_->run.reset();
  return 0;
}

int Core::get_parameter(unsigned id, const char* name, unsigned* value) {
  if (!state_->usable("get_parameter")) return -1;
  std::string param = name ? name : "";
  std::optional<uint32_t> found = sim::find_parameter(state_->scenario, id, param);
  std::string line = "get_parameter " + hex(id, HexStyle::lower_0x) + " " + param + " ";
  if (!found || !value) {
    sim::trace(line + "none");
    return -1;
  }
  *value = *found;
  sim::trace(line + std::to_string(*found));
  return 0;
}

int Core::shutdown() {
  if (from_handler("shutdown")) return -1;
  if (state_->stage == Stage::constructed) {
    sim::trace("violation shutdown before init");
    return -1;
  }
  if (state_->stage == Stage::shut_down) {
    sim::trace("violation shutdown twice");
    return -1;
  }
  if (state_->run) {
    sim::trace("violation shutdown while " + sim::pair_0x(state_->run->pair) + " runs");
    state_->end_run();
    state_->run.reset();
  }
  state_->stage = Stage::shut_down;
  sim::trace("shutdown");
  return 0;
}

}  // namespace tolvo
