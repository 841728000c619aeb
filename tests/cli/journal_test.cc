// tolvo-cli whose output is the journal: each line reaches the journal's
// socket as an entry of its own, with its priority, the id of its kind and
// the device's fields. The journal is a socket of the test's own, at the
// journal's fixed path in a mount namespace of the test's own.
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_case.h"
#include "tests/harness/files.h"
#include "tests/harness/process.h"

namespace tolvo::test {
namespace {

using std::chrono::milliseconds;
using Fields = std::map<std::string, std::string>;

constexpr char kEntryEnd = '\x1e';

// Binds the journal's socket under a fresh /run and collects the entries
// that arrive while `run` runs; each entry's "NAME=value" lines, the entries
// ended by kEntryEnd. Run in the mount namespace.
std::string collect_journal(const std::function<void()>& run) {
  if (mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) return "";
  std::filesystem::create_directories("/run/systemd/journal");
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/run/systemd/journal/socket";
  path.copy(address.sun_path, path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
  run();
  std::string entries;
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t size = recv(fd, buffer.data(), buffer.size(), 0);
    if (size < 0) break;
    entries.append(buffer.data(), static_cast<size_t>(size));
    entries += kEntryEnd;
  }
  close(fd);
  return entries;
}

std::vector<Fields> parse_entries(const std::string& text) {
  std::vector<Fields> entries;
  size_t start = 0;
  for (size_t end = text.find(kEntryEnd); end != std::string::npos;
       start = end + 1, end = text.find(kEntryEnd, start)) {
    const std::string entry = text.substr(start, end - start);
    Fields fields;
    for (const std::string& line : split_lines(entry)) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    entries.push_back(fields);
  }
  return entries;
}

TEST(CliJournal, EachLineIsAnEntryWithItsPriorityKindAndDevice) {
  CliCase cli;
  // A file in place of the settings directory: the lock and the load fail
  // at the start, the save at the end.
  write_file(cli.dir().file("tolvo"), "");
  cli.scenario(R"(devices = ( { id = 0x0B8C000E; address = 0x1A; name = "Vekta\nboard";
    presence = ( { at = 0; status = 1; }, { at = 500; status = 0; }, { at = 1800; absent = true; } );
  } );
)");
  // Standard output and error are one file, which JOURNAL_STREAM names, as
  // systemd names its stream.
  const std::string stream_path = cli.dir().file("stream");
  write_file(stream_path, "");
  struct stat stream {};
  ASSERT_EQ(stat(stream_path.c_str(), &stream), 0);
  ProcessOptions options = cli.options({});
  options.argv = {"/bin/sh", "-c", "exec \"$0\" --auto >stream 2>&1", TOLVO_CLI};
  options.cwd = cli.dir().path();
  options.env["JOURNAL_STREAM"] =
      std::to_string(stream.st_dev) + ":" + std::to_string(stream.st_ino);

  // The child's end, then the entries.
  const ChildResult child = run_in_child(true, [&] {
    std::string ended;
    const std::string entries = collect_journal([&] {
      ended =
          describe(run_process(options, {cli.signal_after(SIGTERM, "stop ", milliseconds(300))}));
    });
    return ended + '\n' + entries;
  });
  if (!child.skipped.empty()) GTEST_SKIP() << child.skipped;
  const size_t ended_end = child.value.find('\n');
  ASSERT_NE(ended_end, std::string::npos) << child.value;
  EXPECT_EQ(child.value.substr(0, ended_end), "exited 1");
  const std::string journal = child.value.substr(ended_end + 1);
  ASSERT_FALSE(journal.empty()) << "no journal socket";
  // Nothing went the stream's way.
  EXPECT_EQ(read_file(stream_path), "");

  const Fields device = {{"TOLVO_DEVICE_ID", "b8c000e"},
                         {"TOLVO_DEVICE_ADDRESS", "1a"},
                         {"TOLVO_DEVICE_NAME", "Vekta\\x0aboard"}};
  auto entry = [](const std::string& message, int priority, const char* id,
                  const Fields& extra = {}) {
    Fields fields = extra;
    fields["MESSAGE"] = message;
    fields["PRIORITY"] = std::to_string(priority);
    fields["MESSAGE_ID"] = id;
    fields["SYSLOG_IDENTIFIER"] = "tolvo-cli";
    return fields;
  };
  std::vector<Fields> entries;
  // Exactly these fields: no CODE_FILE= with the build's path in it, which
  // would also make two builds of one commit differ.
  for (const Fields& fields : parse_entries(journal)) entries.push_back(fields);
  ASSERT_EQ(entries.size(), 5u) << journal;
  EXPECT_EQ(entries[0].at("MESSAGE").rfind("* Error locking settings file tolvo/settings.conf", 0),
            0u);
  EXPECT_EQ(entries[0], entry(entries[0].at("MESSAGE"), 3, "cefba74b818b4500ab39138a8f174b03"));
  EXPECT_EQ(entries[1].at("MESSAGE").rfind("* Error reading settings file tolvo/settings.conf", 0),
            0u);
  EXPECT_EQ(entries[1], entry(entries[1].at("MESSAGE"), 3, "dcc37f7ef5574072af9a0955cd86b3c2"));
  EXPECT_EQ(entries[2], entry("* Connecting to Vekta\\x0aboard", 6,
                              "c383e1268cc145df81a1477aa7a1dda6", device));
  EXPECT_EQ(entries[3], entry("* Disconnected!", 4, "90171fdac06d440882f66354dc73a97e", device));
  EXPECT_EQ(entries[4].at("MESSAGE").rfind("* Error saving settings file tolvo/settings.conf", 0),
            0u);
  EXPECT_EQ(entries[4], entry(entries[4].at("MESSAGE"), 3, "c956e97597d24b4ca7b7c7dd3e106204"));
}

}  // namespace
}  // namespace tolvo::test
