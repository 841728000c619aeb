/*
 * Checks how console lines are classified for the journal and how they become entry fields. One
 * table of sample lines drives two tests: the first runs each row through line_kind and compares
 * priority and id, the second looks only at the ids in the table for form and number. The last
 * test builds whole entries with journal_fields, with a device and without one, and so also covers
 * the kind as it is written into an entry.
 */
#include "shared/journal_line.h"

#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tolvo {
namespace {

// One row: the input to line_kind and the kind expected back. The descriptor is part of the input
// because it can decide the result: a line starting "* Settings file" is expected as priority 4 on
// descriptor 2 but 6 on descriptor 1.
struct KindCase {
  int fd;
  const char* line;
  int priority;
  const char* message_id;
};

// The lines that the programs print, as they print them, on the descriptor
// that they go to; a few that no rule names, and prefixes that are not the
// start of the line.
const KindCase kKindCases[] = {
    {1, "* Connecting to Vekta board", 6, "c383e1268cc145df81a1477aa7a1dda6"},
    {1, "* Disconnected!", 4, "90171fdac06d440882f66354dc73a97e"},
    {1, "* Device no longer connected", 4, "cea675f552cb4284875956267127da55"},
    {1, "* Device not found, aborting", 3, "705c79f314a0473382236c1a297d82c2"},
    {2, "* Error locking settings file /etc/tolvo/settings.conf: in use by process 7", 3,
     "cefba74b818b4500ab39138a8f174b03"},
    {2, "* Error reading settings file /etc/tolvo/settings.conf: calibration is missing", 3,
     "dcc37f7ef5574072af9a0955cd86b3c2"},
    {2, "* Error parsing config file", 3, "dcc37f7ef5574072af9a0955cd86b3c2"},
    {2, "* Error saving settings file /etc/tolvo/settings.conf: Read-only file system", 3,
     "c956e97597d24b4ca7b7c7dd3e106204"},
    {2, "* Error something new", 3, "d13bb2b5b2b84ad29b0629b7a2f9d106"},
    {2, "* Settings file s.conf saved, but it may not survive a power loss: EIO", 4,
     "4afa61e0480e4bd2843771616e220791"},
    {2, "* Settings file s.conf was changed during the run and is kept as it is; the run's", 4,
     "3681f91451e941eeb0b6d83492d4fb86"},
    {1, "Warning: Unknown format version: 1.0", 4, "8802c20332d045eaa5f763ac66db1ffd"},
    {2, "* 3 lines (40 bytes) of output were not written: their reader did not keep up", 4,
     "9020962a1e52455f87cb41d047c0e78c"},
    {2, "[Sandbox]:Cannot open display \":9\"", 3, "234617202a5640c8a75a59fdf4cce1e0"},
    {2, "[Sandbox]:Lost the connection to display \":9\"", 3, "234617202a5640c8a75a59fdf4cce1e0"},
    {2, "[Sandbox]:The window was destroyed", 3, "234617202a5640c8a75a59fdf4cce1e0"},
    {2, "[Sandbox]:No free colour cell on display \":9\" for red", 4,
     "0b4f21f27e674360affd53326b6e84ff"},
    {1, "[Sandbox]:Constructor", 6, "87f116b5f77e4c3ba1d4014422e7a3eb"},
    {1, "* name:x.gain value:3", 6, "87f116b5f77e4c3ba1d4014422e7a3eb"},
    {1, "\tdev: * Error in a name\taddress: 1a\tid: b8c000e", 6,
     "87f116b5f77e4c3ba1d4014422e7a3eb"},
    {1, "name:* Disconnected!", 6, "87f116b5f77e4c3ba1d4014422e7a3eb"},
    // The settings lines on standard output are echo, not warnings.
    {1, "* Settings file of a name", 6, "87f116b5f77e4c3ba1d4014422e7a3eb"},
    {2, "", 4, "0b4f21f27e674360affd53326b6e84ff"},
};

TEST(JournalLine, EachLineHasItsPriorityAndKind) {
  for (const KindCase& c : kKindCases) {
    // Names the row in a failure message, since both checks below sit on the same source lines for
    // the whole table.
    SCOPED_TRACE(c.line);
    const LineKind kind = line_kind(c.fd, c.line);
    EXPECT_EQ(kind.priority, c.priority);
    // Compares the characters; EXPECT_EQ on two const char* would compare addresses.
    EXPECT_STREQ(kind.message_id, c.message_id);
  }
}

TEST(JournalLine, MessageIdsAreDistinct128BitIds) {
  std::set<std::string> ids;
  // The set folds rows that share a kind, such as the three "[Sandbox]:" errors, into one id. The
  // ids come from the table, not from line_kind, so this test relies on the one above to tie them
  // to the code. A row with a new id changes the count expected below.
  for (const KindCase& c : kKindCases) ids.insert(c.message_id);
  for (const std::string& id : ids) {
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  // One id per kind: the table above names fifteen kinds.
  EXPECT_EQ(ids.size(), 15u);
}

TEST(JournalLine, FieldsCarryTheLineAndItsDevice) {
  // The id has a leading zero digit on purpose: 0x0B8C000E must come out as "b8c000e", lowercase
  // and unpadded. The name holds a backslash, "x0a" and no real newline, being escaped already,
  // and must pass through without a second escaping.
  const LineDevice device{0x0B8C000E, 0x1A, "Vekta\\x0aboard"};
  EXPECT_EQ(
      journal_fields(1, "* Disconnected!", &device, "tolvo-cli"),
      (std::vector<std::string>{"MESSAGE=* Disconnected!", "PRIORITY=4",
                                "MESSAGE_ID=90171fdac06d440882f66354dc73a97e",
                                "SYSLOG_IDENTIFIER=tolvo-cli", "TOLVO_DEVICE_ID=b8c000e",
                                "TOLVO_DEVICE_ADDRESS=1a", "TOLVO_DEVICE_NAME=Vekta\\x0aboard"}));
  // Without a device the three TOLVO_DEVICE_ fields are absent, not present with empty values.
  // Comparing whole vectors also pins the order of the fields.
  EXPECT_EQ(journal_fields(2, "* Error parsing config file", nullptr, "tolvo-cli"),
            (std::vector<std::string>{"MESSAGE=* Error parsing config file", "PRIORITY=3",
                                      "MESSAGE_ID=dcc37f7ef5574072af9a0955cd86b3c2",
                                      "SYSLOG_IDENTIFIER=tolvo-cli"}));
}

}  // namespace
}  // namespace tolvo
