#include "shared/console.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "shared/journal_line.h"
#include "shared/printable.h"
#include "shared/stop_signal.h"

namespace tolvo::console {

namespace {

using Clock = std::chrono::steady_clock;

// Lines written together at most.
constexpr size_t kChunkBytes = size_t{64} << 10;

// Lines for one descriptor, about one device (or none).
struct Chunk {
  int fd;
  std::string bytes;
  std::shared_ptr<const LineDevice> device;
};

size_t count_lines(std::string_view bytes) {
  return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// Writes all of `bytes`, calling `progress` after each write that took some.
// False when the descriptor refuses them (a reader that has gone, a closed
// descriptor): such lines are lost without a word, as a stream loses them.
template <typename Progress>
bool write_all(int fd, std::string_view bytes, Progress progress) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
    progress(static_cast<size_t>(written));
  }
  return true;
}

// Systemd names the journal's stream in JOURNAL_STREAM ("device:inode") so
// that a service can tell whether its descriptor is that stream; libsystemd
// has no call for it.
bool is_journal_stream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr) return false;
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) == named;
}

class Writer {
 public:
  Writer(std::string_view identifier, std::string_view report_prefix)
      : identifier_(identifier), report_prefix_(report_prefix) {
    to_journal_[1] = is_journal_stream(STDOUT_FILENO);
    to_journal_[2] = is_journal_stream(STDERR_FILENO);
    last_progress_ = Clock::now();
    // Never joined: a writer held in a write by a stalled reader ends with
    // the process.
    std::thread(&Writer::run, this).detach();
  }

  void queue(int fd, std::string_view bytes, Wait wait) {
    if (bytes.empty()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (finished_) return;
    while (queued_bytes_ + bytes.size() > kQueueBytes && queued_bytes_ > 0 &&
           wait == Wait::while_read && !stop_flag() && !stalled_locked()) {
      room_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (queued_bytes_ + bytes.size() > kQueueBytes && queued_bytes_ > 0) {
      dropped_lines_ += count_lines(bytes);
      dropped_bytes_ += bytes.size();
      return;
    }
    // The reader's time to take them starts now, not when it last took some.
    if (chunks_.empty() && !writing_) last_progress_ = Clock::now();
    queued_bytes_ += bytes.size();
    // Chunks stay small enough that room comes back as the reader reads.
    if (!chunks_.empty() && chunks_.back().fd == fd && chunks_.back().device == device_ &&
        chunks_.back().bytes.size() < kChunkBytes) {
      chunks_.back().bytes += bytes;
    } else {
      chunks_.push_back({fd, std::string(bytes), device_});
    }
    queued_total_ += bytes.size();
    queued_.notify_one();
    // The main thread's lines are out before it goes on (a device started
    // after "* Device found!" finds it printed), as long as the reader takes
    // them and no stop waits.
    const size_t through = queued_total_;
    while (wait == Wait::while_read && written_total_ < through && !stop_flag() &&
           !stalled_locked()) {
      idle_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  void set_device(std::shared_ptr<const LineDevice> device) {
    std::lock_guard<std::mutex> lock(mutex_);
    device_ = std::move(device);
  }

  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    while ((!chunks_.empty() || writing_) && !stalled_locked())
      idle_.wait_for(lock, std::chrono::milliseconds(50));
    std::deque<Chunk> left;
    left.swap(chunks_);
    size_t dropped_lines = dropped_lines_ + count_lines(unwritten_);
    size_t dropped_bytes = dropped_bytes_ + unwritten_.size();
    const bool stderr_held = writing_ && writing_fd_ == STDERR_FILENO;
    lock.unlock();
    // Standard error may still take its lines when only standard output
    // stalled: the settings file's last word is among them.
    bool stderr_takes = !stderr_held;
    for (const Chunk& chunk : left) {
      if (chunk.fd == STDERR_FILENO && stderr_takes) {
        stderr_takes = write_to_stderr(chunk);
        if (stderr_takes) continue;
      }
      dropped_lines += count_lines(chunk.bytes);
      dropped_bytes += chunk.bytes.size();
    }
    if (dropped_lines == 0 && dropped_bytes == 0) return;
    const std::string report = report_prefix_ + std::to_string(dropped_lines) +
                               (dropped_lines == 1 ? " line (" : " lines (") +
                               std::to_string(dropped_bytes) +
                               " bytes) of output were not written: their reader did not keep up\n";
    if (stderr_takes) write_to_stderr({STDERR_FILENO, report, nullptr});
  }

 private:
  bool stalled_locked() const {
    return Clock::now() - last_progress_ >= std::chrono::milliseconds(kStallMs);
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      queued_.wait(lock, [this] { return !chunks_.empty(); });
      Chunk chunk = std::move(chunks_.front());
      chunks_.pop_front();
      writing_ = true;
      writing_fd_ = chunk.fd;
      unwritten_ = chunk.bytes;
      last_progress_ = Clock::now();
      lock.unlock();
      if (to_journal_[chunk.fd == STDERR_FILENO ? 2 : 1]) {
        send_to_journal(chunk, true);
      } else {
        write_all(chunk.fd, chunk.bytes, [this](size_t taken) { took(taken); });
      }
      lock.lock();
      writing_ = false;
      unwritten_ = {};
      queued_bytes_ -= chunk.bytes.size();
      written_total_ += chunk.bytes.size();
      last_progress_ = Clock::now();
      room_.notify_all();
      idle_.notify_all();
    }
  }

  void took(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    unwritten_.remove_prefix(std::min(bytes, unwritten_.size()));
    last_progress_ = Clock::now();
  }

  // One entry per line; a line that the journal refuses goes to the stream.
  void send_to_journal(const Chunk& chunk, bool writers_own) {
    std::string_view rest = chunk.bytes;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const size_t length = end == std::string_view::npos ? rest.size() : end + 1;
      const std::string_view line = rest.substr(0, length);
      const std::vector<std::string> fields =
          journal_fields(chunk.fd, line.substr(0, end == std::string_view::npos ? length : end),
                         chunk.device.get(), identifier_);
      std::vector<iovec> parts;
      parts.reserve(fields.size());
      for (const std::string& field : fields)
        parts.push_back({const_cast<char*>(field.data()), field.size()});
      // The function, not libsystemd's macro of the same name, which adds
      // this file's path (the build's, of no use to a reader) as CODE_FILE=.
      if ((sd_journal_sendv)(parts.data(), static_cast<int>(parts.size())) < 0) {
        write_all(chunk.fd, line, [](size_t) {});
      }
      if (writers_own) took(length);
      rest.remove_prefix(length);
    }
  }

  // Only as far as standard error takes the lines within kStallMs: it may be
  // the stalled reader itself. Pieces of PIPE_BUF bytes, which a pipe that
  // polls writable takes without blocking.
  bool write_to_stderr(const Chunk& chunk) {
    if (to_journal_[2]) {
      send_to_journal(chunk, false);
      return true;
    }
    std::string_view rest = chunk.bytes;
    while (!rest.empty()) {
      pollfd ready{STDERR_FILENO, POLLOUT, 0};
      if (poll(&ready, 1, kStallMs) != 1 || (ready.revents & POLLOUT) == 0) return false;
      const std::string_view piece = rest.substr(0, PIPE_BUF);
      if (!write_all(STDERR_FILENO, piece, [](size_t) {})) return false;
      rest.remove_prefix(piece.size());
    }
    return true;
  }

  const std::string identifier_;
  const std::string report_prefix_;
  bool to_journal_[3] = {false, false, false};

  std::mutex mutex_;
  std::condition_variable queued_;  // the writer waits on it for lines
  std::condition_variable room_;    // the writers of lines wait on it for room
  std::condition_variable idle_;    // finish waits on it for the queue's end
  std::deque<Chunk> chunks_;
  size_t queued_bytes_ = 0;  // in chunks_ and the chunk being written
  // Bytes ever queued, and of those, bytes whose chunk the writer is done with.
  size_t queued_total_ = 0;
  size_t written_total_ = 0;
  bool writing_ = false;
  int writing_fd_ = -1;
  std::string_view unwritten_;  // what the writer has still to write of its chunk
  Clock::time_point last_progress_;
  std::shared_ptr<const LineDevice> device_;
  size_t dropped_lines_ = 0;
  size_t dropped_bytes_ = 0;
  bool finished_ = false;
};

// Never destroyed: the library's threads and the exit's flush of std::cout
// may still write while static objects go.
Writer* writer = nullptr;

// std::cout's and std::cerr's buffer: hands whole lines to the writer at each
// flush and keeps the start of a line until its end comes. Used by the main
// thread alone.
class LineBuffer : public std::streambuf {
 public:
  explicit LineBuffer(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) pending_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    pending_.append(text, static_cast<size_t>(count));
    return count;
  }
  int sync() override {
    const size_t end = pending_.rfind('\n');
    if (end == std::string::npos) return 0;
    write(fd_, std::string_view(pending_).substr(0, end + 1), Wait::while_read);
    pending_.erase(0, end + 1);
    return 0;
  }

 public:
  // At the end, a line without its newline too.
  void release() {
    write(fd_, pending_, Wait::while_read);
    pending_.clear();
  }

 private:
  int fd_;
  std::string pending_;
};

LineBuffer* out_buffer = nullptr;
LineBuffer* error_buffer = nullptr;

}  // namespace

void install(std::string_view identifier, std::string_view report_prefix) {
  if (writer != nullptr) return;
  writer = new Writer(identifier, report_prefix);
  out_buffer = new LineBuffer(STDOUT_FILENO);
  error_buffer = new LineBuffer(STDERR_FILENO);
  std::cout.rdbuf(out_buffer);
  std::cerr.rdbuf(error_buffer);
  std::atexit(finish);
}

void write(int fd, std::string_view bytes, Wait wait) {
  if (writer == nullptr) {
    write_all(fd, bytes, [](size_t) {});
    return;
  }
  writer->queue(fd, bytes, wait);
}

void set_device(uint32_t id, uint32_t address, std::string_view name) {
  if (writer != nullptr)
    writer->set_device(
        std::make_shared<const LineDevice>(LineDevice{id, address, printable(name)}));
}

void clear_device() {
  if (writer != nullptr) writer->set_device(nullptr);
}

void finish() {
  if (writer == nullptr) return;
  // A line left without its end is still the program's.
  std::cout.flush();
  std::cerr.flush();
  out_buffer->release();
  error_buffer->release();
  writer->finish();
}

}  // namespace tolvo::console
