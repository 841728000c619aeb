// The programs' console: every line goes through one writer thread, so that
// a reader that stops reading (a pager waiting for a key, a stuck logger)
// holds up neither the driver library's thread nor the device's stop. Lines
// keep their order across standard output and standard error, and each is
// written as soon as the writer gets to it.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvo::console {

// Starts the writer and sends std::cout and std::cerr through it, whole lines
// at a time. `report_prefix` begins the one line that says what was dropped
// ("* " for tolvo-cli). When standard output or standard error is the
// journal, its lines go to the journal with their priority and fields, and
// `identifier` is their SYSLOG_IDENTIFIER. The writer gets its last chance at
// exit (see finish).
void install(std::string_view identifier, std::string_view report_prefix);

// Whether a writer may wait for room when the queue is full.
enum class Wait {
  // While the reader is taking lines and no stop is requested, for room and
  // until the lines are written: the main thread's lines, which a slow
  // reader should not lose and which are out before the thread goes on.
  while_read,
  // Never: the driver library's thread, which must never be held.
  never,
};

// The most that the queue holds. A line that finds no room is dropped and
// counted.
constexpr std::size_t kQueueBytes = std::size_t{4} << 20;
// How long a reader may take no bytes before it counts as stalled.
constexpr int kStallMs = 500;

// Queues `bytes` for descriptor 1 or 2; whole lines, each with its newline.
// Never blocks but as `wait` allows. Without install, writes them at once.
void write(int fd, std::string_view bytes, Wait wait = Wait::never);

// The device that the lines from now on are about, which the journal carries
// as fields of their own; clear_device when none is.
void set_device(uint32_t id, uint32_t address, std::string_view name);
void clear_device();

// Gives the writer until the queue is written out, or until the reader has
// taken nothing for kStallMs; then drops what is left and, if anything was
// dropped, says so in one line on standard error when that can be written
// within kStallMs. Runs at exit by itself; call it before _Exit.
void finish();

}  // namespace tolvo::console
