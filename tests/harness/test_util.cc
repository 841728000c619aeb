/*
 * Reads file modes, and runs a function in a forked child whose text comes back over a pipe. The
 * child sends one kind byte, 'S' for a failed setup or 'V' for a value, then the text; the parent
 * reads to the end, reaps the child and fills ChildResult by that byte. Even an empty value thus
 * sends one byte, and an empty message means that the child died first.
 */
#include "tests/harness/test_util.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvo::test {

int mode_of(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return -1;
  // Keeps setuid, setgid and sticky but drops the file type: 0100644 gives 0644.
  return static_cast<int>(status.st_mode & 07777);
}

namespace {

[[noreturn]] void send_and_exit(int fd, char kind, const std::string& text) {
  std::string message = kind + text;
  const char* data = message.data();
  size_t left = message.size();
  while (left > 0) {
    ssize_t written = write(fd, data, left);
    if (written <= 0) break;
    data += written;
    left -= static_cast<size_t>(written);
  }
  // Skips the exit handlers and stdio buffers inherited from the test process.
  _exit(0);
}

std::string private_mount_namespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
  }
  // A new namespace inherits shared propagation, which would carry the child's mounts back out.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private failed: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace

ChildResult run_in_child(bool private_mounts, const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {std::string("pipe failed: ") + std::strerror(errno), ""};
  pid_t child = fork();
  if (child < 0) return {std::string("fork failed: ") + std::strerror(errno), ""};
  if (child == 0) {
    close(pipe_fds[0]);
    if (private_mounts) {
      std::string why = private_mount_namespace();
      if (!why.empty()) send_and_exit(pipe_fds[1], 'S', why);
    }
    send_and_exit(pipe_fds[1], 'V', body());
  }
  // While the parent holds a write end, read() never reports the end.
  close(pipe_fds[1]);
  std::string message;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    message.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  // Reaped only after reading, since a long value would block the child on a full pipe.
  waitpid(child, &status, 0);
  if (message.empty()) return {"", "the child died with status " + std::to_string(status)};
  if (message[0] == 'S') return {message.substr(1), ""};
  return {"", message.substr(1)};
}

}  // namespace tolvo::test
