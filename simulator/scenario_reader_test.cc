/*
 * Checks what `load_scenario` makes of a scenario file, by writing text into a temporary
 * directory, loading it and comparing either the filled `Scenario` or the exact error string,
 * where an empty string means success. The fixture's `load` does the write and the read at one
 * path, and free helpers build long texts whose line layout the expected errors depend on. Where
 * syntax is at stake, some tests also let libconfig read the same file and take its line as the
 * reference. Loads whose peak memory is measured or whose address space is limited run in a child
 * process, so neither the limit nor earlier peaks mix with the other tests.
 */
#include "simulator/scenario.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include <libconfig.h++>

#include "driver/events.h"
#include "tests/harness/files.h"
#include "tests/harness/process.h"

namespace tolvo::sim {
namespace {

using test::TestDir;

// Data events hold their values as `int32_t`, and a value written as a float is stored there as
// its bit pattern. This turns the bits back into the number; `memcpy` does it without breaking the
// aliasing rules, which a pointer cast would.
float float_of(int32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The payload's word `index` (0 to 2), bit for bit.
uint32_t word_at(const input_event& event, size_t index) {
  // Copying raw bytes from the payload offset works whichever kind of event is stored, and it
  // compares patterns that a float comparison cannot: 0x7FC00000 is a NaN, which is unequal even
  // to itself. Word 2 starts 8 bytes into the payload.
  uint32_t word;
  std::memcpy(&word,
              reinterpret_cast<const unsigned char*>(&event) + EVENT_PAYLOAD_OFFSET + 4 * index,
              sizeof word);
  return word;
}

// Each test gets a fixture object of its own, and so its own directory and scenario path. Tests
// that need more files take further names from `dir_`.
class ScenarioReaderTest : public ::testing::Test {
 protected:
  // Must stay declared before `path_`, whose initializer calls `dir_.file`: members are
  // initialized in the order of their declaration.
  TestDir dir_;
  std::string path_ = dir_.file("scenario.cfg");

  // Overwrites the file at `path_` on each call, so a test can load many texts in turn, and the
  // file stays there afterwards for a second reader such as `libconfig_error`. `scenario` is
  // handed over as it is, not reset here; a test that loads twice into one object also exercises
  // what the loader does with earlier contents.
  bool load(const std::string& text, Scenario* scenario, std::string* error) {
    test::write_file(path_, text);
    *error = load_scenario(path_, *scenario);
    return error->empty();
  }
};

// One text that uses the optional settings on the first device and first update, and leaves them
// out on the second ones, so that values and defaults are checked from a single load.
TEST_F(ScenarioReaderTest, ReadsEverySetting) {
  Scenario s;
  std::string error;
  // The comment and the quoted name hold digits too large for 32 bits, and 1e10 is a float; a
  // range check that scans the text has to pass over all three. 0xFFFFFFFFL carries the suffix of
  // a 64-bit integer and is still accepted, since its value fits in 32 bits unsigned.
  ASSERT_TRUE(load(R"(
    # 99999999999 in a comment, "and 4294967296" in a string, 1e10 as a float: none is an integer
    init_delay_ms = 5;
    update_devices_delay_ms = 7;
    devices = (
      { id = 0x80000000; address = 4294967295; name = "Vekta 4294967296";
        presence = ( { at = 0; status = 1; }, { at = 2500; absent = true; },
                     { at = 6000; status = 0; } );
        params = ( { name = "vekta.method"; value = 0xFFFFFFFFL; } );
        events = (
          { after = 100; type = 0; x = 1; y = 0.25; },
          { after = 150; type = 3; kind = 1; a = 320; b = -5; },
          { after = 160; type = 3; kind = 2; a = 45.0; b = 1e10; },
          { after = 170; type = 3; kind = 1; a = 0xFFFFFFFF; b = 2147483648; },
          { after = 200; type = 1; },
          { after = 300; type = 0; words = [ 0x7FC00000, 0x3F000000, 0 ]; }
        );
        motion = { count = 1000; interval_us = 0; };
      },
      { id = 1; address = 2; name = "Plain"; }
    );
    settings_updates = (
      { after = 100; id = 0x0B8C000E; name = "Vekta board";
        calibration = [ 1, 2, 0, 0, 1, 0, 0, 3 ];
        params = ( { name = "x.gain"; value = 3; } ); },
      { after = 0; id = 1; }
    );
  )",
                   &s, &error))
      << error;
  EXPECT_EQ(s.init_delay_ms, 5);
  EXPECT_EQ(s.update_devices_delay_ms, 7);
  ASSERT_EQ(s.devices.size(), 2u);
  const Device& d = s.devices[0];
  // Both numbers lie above INT32_MAX, so they come out right only if the 32 bits are taken as
  // unsigned.
  EXPECT_EQ(d.id, 0x80000000u);
  EXPECT_EQ(d.address, 0xFFFFFFFFu);
  EXPECT_EQ(d.name, "Vekta 4294967296");
  ASSERT_EQ(d.presence.size(), 3u);
  // 2500 ms becomes 2,500,000 microseconds; the fields ending in `_us` hold microseconds although
  // the file is written in milliseconds.
  EXPECT_EQ(d.presence[1].at_us, 2500000);
  EXPECT_TRUE(d.presence[1].absent);
  EXPECT_FALSE(d.presence[2].absent);
  EXPECT_EQ(d.presence[2].status, 0u);
  EXPECT_EQ(d.params, (ParamList{{"vekta.method", 0xFFFFFFFFu}}));

  ASSERT_EQ(d.events.size(), 6u);
  EXPECT_EQ(d.events[0].after_us, 100000);
  EXPECT_EQ(d.events[0].event.type, EVENT_POINTER);
  EXPECT_EQ(d.events[0].event.pointer.x, 1.0f);
  EXPECT_EQ(d.events[0].event.pointer.y, 0.25f);
  EXPECT_EQ(d.events[1].event.data.kind, DATA_CAMERA_POSITION);
  EXPECT_EQ(d.events[1].event.data.value_a, 320);
  EXPECT_EQ(d.events[1].event.data.value_b, -5);
  // The way a number is written picks its storage: 320 is kept as an integer, while 45.0 is kept
  // as the bits of a float. 1e10 would not fit in an `int32_t` as a number, but its float bits do.
  EXPECT_EQ(float_of(d.events[2].event.data.value_a), 45.0f);
  EXPECT_EQ(float_of(d.events[2].event.data.value_b), 1e10f);
  // Integers from 2^31 to 2^32 - 1 keep their 32 bits and so read back as negative: 0xFFFFFFFF
  // gives -1, and 2147483648 gives INT32_MIN.
  EXPECT_EQ(d.events[3].event.data.value_a, -1);
  EXPECT_EQ(d.events[3].event.data.value_b, INT32_MIN);
  EXPECT_EQ(d.events[4].event.type, EVENT_KEY);
  // An event written with only a type has a zeroed payload rather than leftover bytes.
  EXPECT_EQ(word_at(d.events[4].event, 0), 0u);
  // `words` sets the payload bit for bit, past the `x` and `y` of a pointer event. That lets a
  // file express a NaN coordinate, as here.
  EXPECT_EQ(word_at(d.events[5].event, 0), 0x7FC00000u);
  EXPECT_EQ(word_at(d.events[5].event, 1), 0x3F000000u);
  EXPECT_EQ(word_at(d.events[5].event, 2), 0u);
  ASSERT_TRUE(d.motion);
  EXPECT_EQ(d.motion->count, 1000u);
  EXPECT_EQ(d.motion->interval_us, 0u);

  // Lists left out of the file are empty, and a missing `motion` group leaves the optional unset
  // rather than set to zero counts.
  EXPECT_TRUE(s.devices[1].presence.empty());
  EXPECT_TRUE(s.devices[1].events.empty());
  EXPECT_FALSE(s.devices[1].motion);

  ASSERT_EQ(s.settings_updates.size(), 2u);
  const SettingsUpdate& u = s.settings_updates[0];
  EXPECT_EQ(u.after_us, 100000);
  EXPECT_EQ(u.id, VEKTA_DEVICE_ID);
  EXPECT_EQ(u.name, "Vekta board");
  EXPECT_EQ(u.calibration, (std::array<float, 8>{1, 2, 0, 0, 1, 0, 0, 3}));
  EXPECT_EQ(u.params, (ParamList{{"x.gain", 3}}));
  // An update tells "not given" from any given value: without the setting, name and calibration
  // stay unset instead of becoming an empty string or eight zeros.
  EXPECT_FALSE(s.settings_updates[1].name);
  EXPECT_FALSE(s.settings_updates[1].calibration);
}

// `at` and `after` are milliseconds, integer or fractional, kept to the
// microsecond; a time past what the microseconds hold still means "later".
TEST_F(ScenarioReaderTest, TimesAreMillisecondsKeptToTheMicrosecond) {
  // The largest `int64_t` stands for a time beyond the range. 9223372036854775807 ms times 1000
  // would overflow, and 1e300 is far outside, so both are expected to stop at this value instead
  // of wrapping to an early or negative time.
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  // Fractions round to the nearest microsecond: 0.0004 ms is 0.4 and gives 0, 0.0006 ms is 0.6 and
  // gives 1. 3000000000 and 0xFFFFFFFF are plain integers above 2^31 and must count as positive,
  // so the second gives 4294967295 * 1000.
  struct Case {
    const char* written;
    int64_t us;
  } cases[] = {
      {"0", 0},
      {"2", 2000},
      {"1.5", 1500},
      {"1234.567", 1234567},
      {"0.0004", 0},
      {"0.0006", 1},
      {"0.999", 999},
      {"1e3", 1000000},
      {"3000000000", 3000000000000},
      {"0xFFFFFFFF", 4294967295000},
      {"9223372036854775807L", kNever},
      {"1e300", kNever},
  };
  for (const Case& c : cases) {
    Scenario s;
    std::string error;
    const std::string time = c.written;
    // The same spelling goes into a presence step's `at`, an event's `after` and an update's
    // `after`, so a change to how one of them is converted cannot pass unnoticed by differing from
    // the others.
    std::string text = "devices = ( { id = 1; address = 2; name = \"d\";\n  presence = ( { at = ";
    text += time;
    text += "; status = 1; } );\n  events = ( { after = ";
    text += time;
    text += "; type = 1; } ); } );\nsettings_updates = ( { after = ";
    text += time;
    text += "; id = 1; } );\n";
    ASSERT_TRUE(load(text, &s, &error)) << error;
    EXPECT_EQ(s.devices[0].presence[0].at_us, c.us) << c.written;
    EXPECT_EQ(s.devices[0].events[0].after_us, c.us) << c.written;
    EXPECT_EQ(s.settings_updates[0].after_us, c.us) << c.written;
  }
}

// libconfig keeps a plain integer from 2^31 up as a negative int; a number
// read from one is the number written, and one written negative stays so.
TEST_F(ScenarioReaderTest, IntegersFromTwoToTheThirtyFirstUpAreNotNegative) {
  // In a 32-bit int, 0x80000000 and -2147483648 are the same bits, so the parsed value alone
  // cannot tell them apart; only the minus sign in the text can. The calibration array holds both
  // side by side and expects +2147483648 and -2147483648.
  Scenario s;
  std::string error;
  ASSERT_TRUE(
      load("devices = ( { id = 1; address = 2; name = \"d\";\n"
           "  events = ( { after = 0; type = 0; x = 3000000000; y = -5; } ); } );\n"
           "settings_updates = ( { after = 0; id = 1;\n"
           "  calibration = [ 0x80000000, -2147483648, 0, 0, 0, 0, 0, 0 ]; } );\n",
           &s, &error))
      << error;
  EXPECT_EQ(s.devices[0].events[0].event.pointer.x, 3e9f);
  EXPECT_EQ(s.devices[0].events[0].event.pointer.y, -5.0f);
  EXPECT_EQ((*s.settings_updates[0].calibration)[0], 2147483648.0f);
  EXPECT_EQ((*s.settings_updates[0].calibration)[1], -2147483648.0f);
}

TEST_F(ScenarioReaderTest, EmptyFileHasNoDevices) {
  // Starts from `demo_scenario()` instead of a default `Scenario`, so that a loader which only
  // added to its argument, and did not replace the contents, would be caught.
  Scenario s = demo_scenario();
  std::string error;
  ASSERT_TRUE(load("", &s, &error)) << error;
  EXPECT_TRUE(s.devices.empty());
  EXPECT_TRUE(s.settings_updates.empty());
}

TEST_F(ScenarioReaderTest, MissingFileNamesIt) {
  Scenario s;
  EXPECT_EQ(load_scenario(dir_.file("none.cfg"), s),
            dir_.file("none.cfg") + ": cannot read the scenario file: No such file or directory");
}

// Each bad file is reported with the file's name and the setting's path (or
// the line, for what libconfig cannot parse).
TEST_F(ScenarioReaderTest, BadFilesAreReportedExactly) {
  // The smallest valid body of a device: its three required settings. Cases append one mistake to
  // it, so the expected report cannot be hidden by a missing setting elsewhere.
  const std::string device = R"(id = 1; address = 2; name = "d";)";
  // Reports come in two shapes. What is found in the text itself, a syntax error or an integer too
  // large for 32 bits, begins with ":LINE"; what is found by checking a setting's value has only
  // its path, with list elements counted from 0. The `L` suffix moves a case from one to the
  // other: 0x100000000 is refused with its line, while 0x100000000L is a valid 64-bit integer and
  // is refused later as a bad `id`.
  struct Case {
    std::string text;
    std::string error;  // after "FILE"
  } cases[] = {
      {"devices = (\n{ id = 1; ", ":2: syntax error"},
      {"a = 1;\nb = ;\n", ":2: syntax error"},
      {"\n\nid = 4294967296;", ":3: id: 4294967296 does not fit in 32 bits"},
      {"x = -2147483649;", ":1: x: -2147483649 does not fit in 32 bits"},
      {"x = 0x100000000;", ":1: x: 0x100000000 does not fit in 32 bits"},
      {"devices = ( { " + device +
           "\n events = ( { after = 0; type = 0; words = [ 1, 0x100000000, 0 ]; } ); } );",
       ":2: devices.[0].events.[0].words.[1]: 0x100000000 does not fit in 32 bits"},
      {"devices = ( { " + device + " motion = { count = -1; interval_us = 0; }; } );",
       ": devices.[0].motion.count: must not be negative"},
      {"devices = ( { " + device + " motion = { count = 0; interval_us = -1000; }; } );",
       ": devices.[0].motion.interval_us: must not be negative"},
      {"init_delay_ms = 60001;", ": init_delay_ms: must be at most 60000 (milliseconds)"},
      {"init_delay_ms = 3000000000;", ": init_delay_ms: must be at most 60000 (milliseconds)"},
      {"init_delay_ms = -1;", ": init_delay_ms: must be a non-negative integer (milliseconds)"},
      {"update_devices_delay_ms = 9223372036854775807L;",
       ": update_devices_delay_ms: must be at most 60000 (milliseconds)"},
      {"devcies = ();", ": devcies: unknown setting"},
      {"devices = 5;", ": devices: must be a list of groups"},
      {"devices = ( 5 );", ": devices.[0]: must be a group"},
      {"devices = ( { address = 2; name = \"d\"; } );", ": devices.[0].id: missing"},
      {"devices = ( { id = 1; name = \"d\"; } );", ": devices.[0].address: missing"},
      {"devices = ( { id = 1; address = 2; } );", ": devices.[0].name: missing"},
      {"devices = ( { id = 1; address = 2; name = 3; } );", ": devices.[0].name: must be a string"},
      {"devices = ( { id = \"1\"; address = 2; name = \"d\"; } );",
       ": devices.[0].id: must be a 32-bit unsigned integer"},
      {"devices = ( { id = 1.5; address = 2; name = \"d\"; } );",
       ": devices.[0].id: must be a 32-bit unsigned integer"},
      {"devices = ( { id = 0x100000000L; address = 2; name = \"d\"; } );",
       ": devices.[0].id: must be a 32-bit unsigned integer"},
      {"devices = ( { " + device + " adress = 2; } );", ": devices.[0].adress: unknown setting"},
      {"devices = ( { " + device + " presence = ( { status = 1; } ); } );",
       ": devices.[0].presence.[0].at: missing"},
      {"devices = ( { " + device + " presence = ( { at = 0; } ); } );",
       ": devices.[0].presence.[0].status: missing"},
      {"devices = ( { " + device + " presence = ( { at = 0; absent = true; status = 1; } ); } );",
       ": devices.[0].presence.[0].status: not allowed with absent = true"},
      {"devices = ( { " + device + " presence = ( { at = 0; absent = 1; } ); } );",
       ": devices.[0].presence.[0].absent: must be true or false"},
      {"devices = ( { " + device +
           " presence = ( { at = 5; status = 1; }, { at = 4; status = 0; } ); } );",
       ": devices.[0].presence.[1].at: must not be less than the previous step's"},
      {"devices = ( { " + device + " params = ( { name = \"p\"; } ); } );",
       ": devices.[0].params.[0].value: missing"},
      {"devices = ( { " + device + " events = ( { type = 1; } ); } );",
       ": devices.[0].events.[0].after: missing"},
      {"devices = ( { " + device + " events = ( { after = -1; type = 1; } ); } );",
       ": devices.[0].events.[0].after: must be a non-negative number (milliseconds)"},
      {"devices = ( { " + device + " events = ( { after = -2147483648; type = 1; } ); } );",
       ": devices.[0].events.[0].after: must be a non-negative number (milliseconds)"},
      {"devices = ( { " + device + " events = ( { after = -0.001; type = 1; } ); } );",
       ": devices.[0].events.[0].after: must be a non-negative number (milliseconds)"},
      {"devices = ( { " + device + " events = ( { after = \"1\"; type = 1; } ); } );",
       ": devices.[0].events.[0].after: must be a non-negative number (milliseconds)"},
      {"devices = ( { " + device + " presence = ( { at = -2.5; status = 1; } ); } );",
       ": devices.[0].presence.[0].at: must be a non-negative number (milliseconds)"},
      {"devices = ( { " + device + " events = ( { after = 0; } ); } );",
       ": devices.[0].events.[0].type: missing"},
      {"devices = ( { " + device + " events = ( { after = 0; type = 0; x = 0.5; } ); } );",
       ": devices.[0].events.[0].y: missing"},
      {"devices = ( { " + device + " events = ( { after = 0; type = 0; x = \"a\"; y = 1; } ); } );",
       ": devices.[0].events.[0].x: must be a number"},
      {"devices = ( { " + device +
           " events = ( { after = 0; type = 0; x = 0.5; y = 1; kind = 1; } ); } );",
       ": devices.[0].events.[0].kind: not allowed in a pointer event"},
      {"devices = ( { " + device + " events = ( { after = 0; type = 3; a = 1; b = 2; } ); } );",
       ": devices.[0].events.[0].kind: missing"},
      {"devices = ( { " + device +
           " events = ( { after = 0; type = 3; kind = 1; a = 1; b = \"2\"; } ); } );",
       ": devices.[0].events.[0].b: must be a 32-bit integer or a float"},
      {"devices = ( { " + device +
           " events = ( { after = 0; type = 0; x = 0.5; y = 1e300; } ); } );",
       ": devices.[0].events.[0].y: does not fit in a 32-bit float"},
      {"devices = ( { " + device +
           " events = ( { after = 0; type = 3; kind = 2; a = -1e39; b = 0.0; } ); } );",
       ": devices.[0].events.[0].a: does not fit in a 32-bit float"},
      {"devices = ( { " + device +
           " events = ( { after = 0; type = 0; x = 1e400; y = 0.0; } ); } );",
       ": devices.[0].events.[0].x: does not fit in a 32-bit float"},
      {"devices = ( { " + device +
           " events = ( { after = 0; type = 3; kind = 1; a = 1; b = 2; x = 1; } ); } );",
       ": devices.[0].events.[0].x: not allowed in a data event"},
      {"devices = ( { " + device + " events = ( { after = 0; type = 1; x = 1; } ); } );",
       ": devices.[0].events.[0].x: not allowed in an event of type 1"},
      {"devices = ( { " + device +
           " events = ( { after = 0; type = 0; words = [1, 2, 3]; x = 1; } ); } );",
       ": devices.[0].events.[0].x: not allowed with words"},
      {"devices = ( { " + device + " events = ( { after = 0; type = 0; words = [1, 2]; } ); } );",
       ": devices.[0].events.[0].words: must be an array of three 32-bit integers"},
      {"devices = ( { " + device + " events = ( { after = 0; type = 1; z = 1; } ); } );",
       ": devices.[0].events.[0].z: unknown setting"},
      {"devices = ( { " + device + " motion = { count = 1; }; } );",
       ": devices.[0].motion.interval_us: missing"},
      {"devices = ( { " + device + " motion = ( 1 ); } );",
       ": devices.[0].motion: must be a group"},
      {"settings_updates = ( { id = 1; } );", ": settings_updates.[0].after: missing"},
      {"settings_updates = ( { after = 0; } );", ": settings_updates.[0].id: missing"},
      {"settings_updates = ( { after = 0; id = 1; calibration = [1.0, 2.0]; } );",
       ": settings_updates.[0].calibration: must be an array of eight numbers"},
      {"settings_updates = ( { after = 0; id = 1; calibration = [1., 0., 0., 0., 1., 0., 0., "
       "1e40]; } );",
       ": settings_updates.[0].calibration.[7]: does not fit in a 32-bit float"},
      {"settings_updates = ( { after = 0; id = 1; params = ( { value = 1; } ); } );",
       ": settings_updates.[0].params.[0].name: missing"},
      {"init_delay_ms = 1.5;", ": init_delay_ms: must be a non-negative integer (milliseconds)"},
  };
  // The message is compared whole, so a change of wording in the loader has to be made in the
  // table too. The failing case's text is printed, as the cases have no names.
  for (const Case& c : cases) {
    Scenario s;
    std::string error;
    EXPECT_FALSE(load(c.text, &s, &error)) << c.text;
    EXPECT_EQ(error, path_ + c.error) << c.text;
  }
}

// What is wrong in an included file names that file.
TEST_F(ScenarioReaderTest, IncludedFileErrorsNameTheIncludedFile) {
  const std::string included = dir_.file("included.cfg");
  struct Case {
    std::string included_text;
    std::string error;  // after "INCLUDED"
  } cases[] = {
      {"\nid = ;\n", ":2: syntax error"},
      {"# the device's id\nid = 4294967297;\n",
       ":2: devices.[0].id: 4294967297 does not fit in 32 bits"},
  };
  for (const Case& c : cases) {
    test::write_file(included, c.included_text);
    Scenario s;
    std::string error;
    EXPECT_FALSE(
        load("devices = ( {\n  @include \"" + included + "\"\n  address = 2; name = \"d\"; } );",
             &s, &error))
        << c.included_text;
    EXPECT_EQ(error, included + c.error) << c.included_text;
  }
}

// An included file is read as the scenario itself is: what cannot be read is
// reported in a line of ours, never by libconfig ending the process.
TEST_F(ScenarioReaderTest, IncludesThatCannotBeReadAreReported) {
  const std::string included = dir_.file("included");
  // `make` puts something at the included path just before the load. The lambdas return nothing
  // because `ASSERT_EQ` leaves its function with a plain return; a failure there ends the lambda,
  // not the loop. A FIFO without a writer would block an ordinary open for reading, and /dev/zero
  // has no end, so a reader that did not check the type would hang or fill the memory.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;  // after "FILE:2: cannot include INCLUDED: "
  } cases[] = {
      {"missing", [] {}, "No such file or directory"},
      {"directory", [&] { ASSERT_EQ(mkdir(included.c_str(), 0755), 0); }, "Is a directory"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(included.c_str(), 0644), 0); }, "not a regular file"},
      {"device", [&] { ASSERT_EQ(symlink("/dev/zero", included.c_str()), 0); },
       "not a regular file"},
      {"itself, for ever", [&] { test::write_file(included, "@include \"" + included + "\"\n"); },
       "nested more than 10 deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left, be it a directory, a FIFO or a link; otherwise `mkdir`,
    // `mkfifo` and `symlink` would fail because the name exists. A symbolic link is removed
    // itself, not its target.
    std::filesystem::remove_all(included);
    c.make();
    Scenario s;
    std::string error;
    EXPECT_FALSE(load("x = 1;\n  @include \"" + included + "\"\n", &s, &error));
    std::string including = std::string(c.what).rfind("itself", 0) == 0 ? included : path_;
    int line = including == path_ ? 2 : 1;
    std::string expected = including;
    expected.append(":").append(std::to_string(line)).append(": cannot include ");
    expected.append(included).append(": ").append(c.error);
    EXPECT_EQ(error, expected);
  }
}

TEST_F(ScenarioReaderTest, AScenarioThatIsNotARegularFileIsRefused) {
  // The FIFO is made directly and `load` is not used: it would try to write the text into the
  // FIFO, and opening one for writing waits for a reader.
  ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
  Scenario s;
  EXPECT_EQ(load_scenario(path_, s), path_ + ": cannot read the scenario file: not a regular file");
}

// The included text stands in place of its directive; the lines after it keep
// their own numbers in reports.
TEST_F(ScenarioReaderTest, IncludedSettingsAreReadInPlace) {
  const std::string included = dir_.file("device.cfg");
  // Two lines without a final newline, so the included text is longer than the one line it
  // replaces and its end runs straight on into the outer text.
  test::write_file(included, "id = 7; address = 8;\nname = \"from the include\";");
  Scenario s;
  std::string error;
  ASSERT_TRUE(load("devices = ( {\n  @include \"" + included + "\" \n} );\n", &s, &error)) << error;
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.devices[0].id, 7u);
  EXPECT_EQ(s.devices[0].name, "from the include");
  EXPECT_FALSE(load("devices = ( {\n  @include \"" + included + "\"\n} );\nx = ;\n", &s, &error));
  EXPECT_EQ(error, path_ + ":4: syntax error");
}

// A device with `count` pointer events, each written with `coordinate`.
std::string pointer_events(size_t count, const char* coordinate) {
  // The opening takes the first line, and each event then has a line of its own. The comma goes
  // before every event but the first, which leaves none after the last, where it would be a syntax
  // error.
  std::string text = "devices = ( { id = 1; address = 2; name = \"n\"; events = (\n";
  for (size_t i = 0; i < count; ++i) {
    text += std::string(i == 0 ? "" : ",\n") + "{ after = 1; type = 0; x = " + coordinate +
            "; y = " + coordinate + "; }";
  }
  return text + "\n); } );\n";
}

// The least of three loads of `path`, in seconds.
double least_load_time(const std::string& path) {
  // Other work on the machine can only lengthen a run, so the least is the steadiest figure. The
  // scenario is destroyed after the duration is taken and does not count. The check for an empty
  // error keeps a load that fails early from passing as a fast one.
  double least = std::numeric_limits<double>::max();
  for (int run = 0; run < 3; ++run) {
    Scenario s;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(load_scenario(path, s), "");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    least = std::min(least, took.count());
  }
  return least;
}

// A minus sign costs what any other character does: the same events written
// -1 and 1 load in about the same time, as many as they are (looking each
// one up among all the others took 10 times as long at 100,000 events).
TEST_F(ScenarioReaderTest, NegativeIntegersCostNoMoreThanOthers) {
  // Each event has two coordinates, so the negative file holds 40,000 minus signs. Work that grows
  // with the square of that number stands out clearly, while the factor of 3 below leaves room for
  // noise in the timing.
  const size_t count = 20000;
  std::string negative = dir_.file("negative.cfg");
  std::string positive = dir_.file("positive.cfg");
  test::write_file(negative, pointer_events(count, "-1"));
  test::write_file(positive, pointer_events(count, "1"));
  double negative_time = least_load_time(negative);
  double positive_time = least_load_time(positive);
  EXPECT_LT(negative_time, 3 * positive_time) << negative_time << " s against " << positive_time;
}

// The text that the recorder writes for `count` events of one device.
std::string recording(size_t count) {
  // The header takes six lines, so event `i` is on line `i + 7` and the last one on line `count +
  // 6`. The long-recording test relies on this for its expected syntax error; a line added here
  // has to be added there as well.
  std::string text =
      "# Recorded by tolvo-record. Replay it with the simulated libtolvo:\n"
      "#   TOLVO_SIM_SCENARIO=FILE tolvo-sandbox\n"
      "devices = (\n  { id = 0xB8C000E; address = 0x1A; name = \"Vekta board\";\n"
      "    params = ( { name = \"vekta.method\"; value = 2; } );\n    events = (\n";
  char line[160];
  for (size_t i = 0; i < count; ++i) {
    // The index is split into whole and thousandth milliseconds: event 1234 gets `after = 1.234`.
    // It also fills the second word, which makes the events differ. The last event gets no comma,
    // as the list must not end with one.
    std::snprintf(line, sizeof line,
                  "      { after = %zu.%03zu; type = 0; words = [ 0x3F800000, 0x%08zX, 0x00000000 "
                  "]; }%s  # x=1.0000 y=%zu.0000\n",
                  i / 1000, i % 1000, i, i + 1 < count ? "," : "", i);
    text += line;
  }
  return text + "    ); }\n);\n";
}

// The growth of the peak memory of a child that loads `path`, in bytes, or
// why it could not be measured; `events` and `error` are what the load read
// and reported.
std::string peak_growth_of_load(const std::string& path, size_t* events, std::string* error) {
  // The peak resident size of a process does not go down, so in the test process an earlier,
  // larger test would hide the growth. The child answers with one string, "GROWTH EVENTS ERROR";
  // `ru_maxrss` is in kilobytes on Linux, hence the factor of 1024.
  test::ChildResult result = test::run_in_child(false, [&] {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    Scenario s;
    std::string load_error = load_scenario(path, s);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    return std::to_string((after.ru_maxrss - before.ru_maxrss) * 1024L) + " " +
           std::to_string(s.devices.empty() ? 0 : s.devices[0].events.size()) + " " + load_error;
  });
  if (!result.skipped.empty()) return result.skipped;
  // Only the first two spaces separate fields, because the error text may hold spaces of its own.
  // A successful load still ends in the second space, as in "1048576 300000 ", so an answer with
  // fewer than two is not a measurement and is returned as the reason.
  size_t first = result.value.find(' ');
  size_t second = result.value.find(' ', first + 1);
  if (second == std::string::npos) return result.value;
  *events = std::stoull(result.value.substr(first + 1, second - first - 1));
  *error = result.value.substr(second + 1);
  return result.value.substr(0, first);
}

// Every recording replays, however long the recorder ran: its events cost
// what they hold, not what a tree of settings for each would; and one that is
// refused, for a syntax error in its last event, costs no more.
TEST_F(ScenarioReaderTest, ALongRecordingTakesLittleMoreThanItsSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory hides the reader's";
#endif
  const size_t count = 300000;
  const std::string text = recording(count);
  std::string refused = text;
  // Searching from the end finds the last event, so the reader has gone through the whole
  // recording before it meets the error. The 9 is the length of "type = 0;".
  refused.replace(refused.rfind("type = 0;"), 9, "type = ;");
  const std::string* files[] = {&text, &refused};
  for (const std::string* file : files) {
    SCOPED_TRACE(file == &text ? "accepted" : "refused");
    test::write_file(path_, *file);
    size_t events = 0;
    std::string error;
    std::string growth = peak_growth_of_load(path_, &events, &error);
    // `peak_growth_of_load` returns either digits or a reason in words, and the first character
    // tells which. The cast is needed because `isdigit` is undefined for negative `char` values.
    ASSERT_TRUE(!growth.empty() && std::isdigit(static_cast<unsigned char>(growth[0]))) << growth;
    EXPECT_EQ(events, file == &text ? count : 0);
    EXPECT_EQ(error,
              file == &text ? "" : path_ + ":" + std::to_string(count + 6) + ": syntax error");
    // The allowance is the text once, 64 bytes an event and 32 MiB of slack. For 300,000 events
    // that is 19,200,000 + 33,554,432 bytes above the text's size, the same for the accepted and
    // the refused file.
    EXPECT_LE(std::stoull(growth), text.size() + 64 * count + (size_t{32} << 20))
        << text.size() << " bytes of text";
  }
}

// A long events list is read in pieces; what is reported of it is what a
// reading of it whole reports, wherever the pieces end.
TEST_F(ScenarioReaderTest, LongEventListsReadAsAWhole) {
  // The name "(," and the comment "# ),{" after each comma hold the very characters that delimit a
  // list, so splitting the text without regard to strings and comments would go wrong. Event `i`
  // is on line `i + 2`. A second device follows, with an empty list and a `motion`, to show that
  // reading goes on properly after the long list.
  auto events = [](size_t count, size_t odd_one, const std::string& odd) {
    std::string text = "devices = ( { id = 1; address = 2; name = \"(,\"; events = (\n";
    for (size_t i = 0; i < count; ++i) {
      text += i == odd_one ? odd : "{ after = 1; type = 3; kind = 1; a = -1; b = 0.5; }";
      text += i + 1 < count ? ", # ),{\n" : "\n";
    }
    return text +
           "); }, { id = 3; address = 4; name = \"m\"; events = ( ); motion = { count = 1; "
           "interval_us = 1; }; } );\n";
  };
  struct Case {
    std::string text;
    std::string error;  // after "FILE"
  } cases[] = {
      {events(10000, 9999, "{ after = 2; type = 0; x = 1; y = 2; }"), ""},
      {events(10000, 5000, "{ after = 1; type = 0; x = \"1\"; y = 2; }"),
       ": devices.[0].events.[5000].x: must be a number"},
      {events(10000, 9000, "5") + "\n", ": devices.[0].events.[9000]: must be a group"},
      {events(10000, 4096, "{ after = 1; type = 4294967296; }"),
       ":4098: devices.[0].events.[4096].type: 4294967296 does not fit in 32 bits"},
      {events(10000, 4095, "{ after = 1; type = ; }"), ":4097: syntax error"},
      {events(5000, 4999, "{ after = 1; type = 1; },"), ":5002: syntax error"},
      {events(4096, 4095, "{ after = 1; type = 1; },"), ":4098: syntax error"},
      {events(5000, 1, "{ after = 1; type = 1; } {}"), ":3: syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Scenario s;
    std::string error;
    // The result is not needed: comparing the error covers both outcomes, as it is empty exactly
    // when the load succeeds.
    load(c.text, &s, &error);
    EXPECT_EQ(error, c.error.empty() ? "" : path_ + c.error);
    if (!c.error.empty()) continue;
    ASSERT_EQ(s.devices.size(), 2u);
    ASSERT_EQ(s.devices[0].events.size(), 10000u);
    EXPECT_EQ(s.devices[0].events[0].event.data.value_a, -1);
    EXPECT_EQ(s.devices[0].events[9999].event.type, EVENT_POINTER);
    EXPECT_EQ(s.devices[0].events[9999].after_us, 2000);
    EXPECT_TRUE(s.devices[1].events.empty());
  }
  // A list holding nothing but a comment is an empty list, not a list with a missing element.
  Scenario s;
  std::string error;
  EXPECT_TRUE(load("devices = ( { id = 1; address = 2; name = \"n\"; events = ( # none\n ); } );\n",
                   &s, &error))
      << error;
}

// libconfig's own reading of the file at `path`: "LINE: ERROR", or "".
std::string libconfig_error(const std::string& path) {
  // Used as the reference for where a syntax error lies. The result has the form that follows
  // "FILE:" in the loader's reports, so it can be appended to the path and compared. Only parse
  // errors are turned into text; a file that cannot be opened would throw past this function.
  libconfig::Config judge;
  try {
    judge.readFile(path.c_str());
  } catch (const libconfig::ParseException& e) {
    return std::to_string(e.getLine()) + ": " + e.getError();
  }
  return "";
}

// `count` events, one a line, with `odd` in place of event `odd_one`.
std::string event_lines(size_t count, size_t odd_one = SIZE_MAX, const std::string& odd = "") {
  // No newline follows the last event, so a caller can put a comma or a parenthesis on that same
  // line. The default `odd_one` matches no index in the loop. Event `i` is on line `i + 1` of this
  // text, one more once a header line precedes it.
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += i == odd_one ? odd : "{ after = 1; type = 1; }";
    text += i + 1 < count ? ",\n" : "";
  }
  return text;
}

std::string device_with_events(const std::string& events) {
  return "devices = ( { id = 1; address = 2; name = \"n\"; events = (\n" + events + "\n); } );\n";
}

// A comma after the last element is libconfig's syntax error, at the token
// after it, however many events come before it and wherever a piece ends.
TEST_F(ScenarioReaderTest, ATrailingCommaIsRefusedWhereverThePiecesEnd) {
  // The counts lie just below, at and just above 4096, and at its double, so that the last comma
  // falls on both sides of these sizes.
  for (size_t count : {size_t{4095}, size_t{4096}, size_t{4097}, size_t{8192}}) {
    SCOPED_TRACE(count);
    const std::string list =
        "devices = ( { id = 1; address = 2; name = \"n\"; events = (\n" + event_lines(count);
    Scenario s;
    std::string error;
    // The next token after the comma is on the same line, on the next one, behind a comment, or is
    // a second comma; the reported line has to follow the token, not the comma.
    for (const char* end : {",);", ",\n);", ", # none\n);", ",,{ after = 1; type = 1; });"}) {
      SCOPED_TRACE(end);
      EXPECT_FALSE(load(list + end + " } );\n", &s, &error));
      // Reads the file that `load` has just written, so it must come after it. The check that
      // follows makes sure libconfig refuses the text too, or there would be nothing to compare
      // with.
      std::string judge = libconfig_error(path_);
      ASSERT_NE(judge, "");
      EXPECT_EQ(error, path_ + ":" + judge);
    }
    // The same list without the comma loads, which shows that the comma alone was refused. `s` has
    // been through four failed loads by now, so an exact count also means that nothing of them was
    // kept.
    ASSERT_TRUE(load(list + "); } );\n", &s, &error)) << error;
    ASSERT_EQ(s.devices.size(), 1u);
    EXPECT_EQ(s.devices[0].events.size(), count);
  }
  Scenario s;
  std::string error;
  EXPECT_FALSE(load(device_with_events(", " + event_lines(2)), &s, &error));
  EXPECT_EQ(error, path_ + ":2: syntax error");
}

// What is reported is the first fault in the text's order, as libconfig's
// reading meets it: a syntax error before an include that cannot be read or
// a string with a NUL byte, these before a syntax error after them; in a list
// read in pieces, as in the rest of the text, or in a text cut short.
TEST_F(ScenarioReaderTest, TheFirstErrorInTheTextIsReported) {
  using namespace std::string_literals;
  const std::string missing = "@include \"/nonexistent\"\n";
  const std::string cannot_include = ": cannot include /nonexistent: No such file or directory";
  const std::string included = dir_.file("events.cfg");
  test::write_file(included, event_lines(10, 7, "{ after = ; }"));
  const std::string bad_list = event_lines(6000, 4500, "{ after = 1; type = ; }");
  struct Case {
    std::string text;
    std::string error;  // after "FILE", or after the included file's name with a leading '+'
    // False for the NUL byte cases, where libconfig's line is not taken as the reference.
    bool libconfig_refuses = true;  // at the same line
  } cases[] = {
      {"a = 1;\nb = ;\n" + missing, ":2: syntax error"},
      {missing + "b = ;\n", ":1" + cannot_include},
      {"x =\n" + missing, ":2" + cannot_include},
      {"b = ;\ns = \"a\0b\";\n"s, ":1: syntax error"},
      {"s = \"a\0b\";\nb = ;\n"s, ":1: a string holds a NUL byte", false},
      {"x = 4294967296;\nb = ;\n", ":2: syntax error"},
      {device_with_events(bad_list) + missing, ":4502: syntax error"},
      {device_with_events(event_lines(6000, 4500, "{ after = 1; type = 1; s = \"a\0\"; }"s)) +
           "b = ;\n",
       ":4502: a string holds a NUL byte", false},
      {device_with_events(event_lines(3000) + ",\n" + missing + bad_list),
       ":3002" + cannot_include},
      {device_with_events(event_lines(3000) + ",\n@include \"" + included + "\"\n," + bad_list),
       "+:8: syntax error"},
      // The rest's error before the list's, on the line of its '(' ...
      {"devices = ( { id = ; events = (\n" + bad_list + "\n); } );\n", ":1: syntax error"},
      // ... and after it, on the line of its ')'.
      {"devices = ( { events = (\n" + bad_list + "\n); id = ; } );\n", ":4502: syntax error"},
      {"devices = ( { events = (\n" + event_lines(6000) + "\n); id = ; } );\n",
       ":6002: syntax error"},
      // Cut short inside the list, or in an element.
      {"devices = ( { events = (\n" + event_lines(6000), ":6001: syntax error"},
      {"devices = ( { events = (\n" + event_lines(6000) + ",\n{ after = 1; type",
       ":6002: syntax error"},
      {"devices = ( { events = (\n" + event_lines(6000) + ",\n{ s = \"no end",
       ":6002: syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Scenario s;
    std::string error;
    EXPECT_FALSE(load(c.text, &s, &error));
    std::string expected = c.error[0] == '+' ? included + c.error.substr(1) : path_ + c.error;
    EXPECT_EQ(error, expected);
    // An error inside the included file is left out of the comparison as well, because
    // `libconfig_error` gives a line without saying which file it belongs to.
    if (!c.libconfig_refuses || c.error[0] == '+') continue;
    std::string judge = libconfig_error(path_);
    // Only the line is compared, not the wording. From ":4502: syntax error" the second `substr`
    // takes what stands between the two colons, "4502".
    EXPECT_EQ(judge.substr(0, judge.find(':')), c.error.substr(1, c.error.find(':', 1) - 1));
  }
}

// Whatever a file's size, a scenario that the memory cannot hold is one line
// of ours, not an abort: a sparse file of a terabyte, in a process whose
// address space is limited to 4 GiB.
TEST_F(ScenarioReaderTest, AFileLargerThanTheMemoryIsRefusedInOneLine) {
  {
    // The file has to exist before `truncate` can extend it; creating it empty and closing it
    // leaves nothing buffered.
    std::FILE* file = std::fopen(path_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  // Extending a file this way writes no data, so the terabyte takes hardly any disk space where
  // the file system supports holes. The cast comes first because shifting a plain `int` by 40 is
  // undefined.
  ASSERT_EQ(truncate(path_.c_str(), off_t{1} << 40), 0);
  test::ChildResult result = test::run_in_child(false, [&] {
    // The limit is set inside the child, before the load, so it ends with that process. If it
    // cannot be set, the reason is returned in place of the load's error and fails the prefix
    // check below.
    if (std::string failed = test::limit_address_space(size_t{4} << 30); !failed.empty()) {
      return failed;
    }
    Scenario s;
    return load_scenario(path_, s);
  });
  ASSERT_EQ(result.skipped, "");
  // `rfind` with position 0 tests only for a prefix, so the text after the parenthesis is left
  // open.
  EXPECT_EQ(result.value.rfind(path_ + ": cannot read the scenario file: larger than the memory "
                                       "can hold (",
                               0),
            0u)
      << result.value;
}

// Includes of includes of includes cost what each inclusion costs, however
// little each file holds: ten files of ten includes each are refused at the
// thousandth inclusion, well within a small address space.
TEST_F(ScenarioReaderTest, InclusionsAreBoundedInNumber) {
  // Levels 0 to 8 each include the next level ten times, and level 9 is empty. The nesting is just
  // ten deep, which the depth limit allows, so the bound on the total has to stop it: expanded in
  // full it would come to 1,111,111,111 inclusions.
  for (int level = 0; level < 10; ++level) {
    std::string text;
    std::string next = dir_.file("level" + std::to_string(level + 1) + ".cfg");
    for (int i = 0; i < 10; ++i) text += level < 9 ? "@include \"" + next + "\"\n" : "";
    test::write_file(dir_.file("level" + std::to_string(level) + ".cfg"), text);
  }
  test::write_file(path_, "@include \"" + dir_.file("level0.cfg") + "\"\n");
  test::ChildResult result = test::run_in_child(false, [&] {
    if (std::string failed = test::limit_address_space(size_t{256} << 20); !failed.empty()) {
      return failed;
    }
    Scenario s;
    return load_scenario(path_, s);
  });
  ASSERT_EQ(result.skipped, "");
  // The line names whichever file holds the directive past the bound.
  EXPECT_NE(result.value.find(": cannot include " + dir_.file("level"), 0), std::string::npos)
      << result.value;
  EXPECT_NE(result.value.find(": more than 1000 inclusions in all"), std::string::npos)
      << result.value;
  // An empty file included over and over counts as well.
  std::string many;
  for (int i = 0; i < 1001; ++i) many += "@include \"" + dir_.file("level9.cfg") + "\"\n";
  Scenario s;
  std::string error;
  EXPECT_FALSE(load(many, &s, &error));
  EXPECT_EQ(error, path_ + ":1001: cannot include " + dir_.file("level9.cfg") +
                       ": more than 1000 inclusions in all");
}

// A token quoted in an error is cut with a mark, and what would break the
// line is escaped: a 100 MB number, a long unknown name, a path with a newline.
TEST_F(ScenarioReaderTest, ErrorLinesAreShortAndEscaped) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers make each pass over the token some thirty times slower.
  const std::string digits(10 << 20, '9');
#else
  // 104,857,600 digits, so any copying of the token in full into the message, or repeated passes
  // over it, would be felt.
  const std::string digits(100 << 20, '9');
#endif
  Scenario s;
  std::string error;
  // A shorter token, of 1,048,576 digits, in a setting outside an events list; the next load puts
  // the full length inside one. Both must show the first 200 bytes and then the true length.
  EXPECT_FALSE(load("x = " + digits.substr(0, 1 << 20) + ";\n", &s, &error));
  EXPECT_EQ(error, path_ + ":1: x: " + std::string(200, '9') +
                       "... (1048576 bytes) does not fit in 32 bits");
  EXPECT_FALSE(load(device_with_events("{ after = 1; type = " + digits + "; }"), &s, &error));
  EXPECT_EQ(error, path_ + ":2: devices.[0].events.[0].type: " + std::string(200, '9') + "... (" +
                       std::to_string(digits.size()) + " bytes) does not fit in 32 bits");
  // 301 bytes in all, and the 200 that are shown include the leading "n".
  const std::string name = "n" + std::string(300, 'a');
  EXPECT_FALSE(load(name + " = 1;\n", &s, &error));
  EXPECT_EQ(error, path_ + ": " + name.substr(0, 200) + "... (301 bytes): unknown setting");
  // A newline is legal in a file name on Linux, but printed raw it would split the report in two.
  // `shown` holds it as the four characters \x0a. The checks below cover three kinds of report
  // that begin with the path: a syntax error, a file that cannot be read and an unknown setting.
  const std::string odd = dir_.file("two\nlines.cfg");
  test::write_file(odd, "x = ;\n");
  const std::string shown = dir_.file("two\\x0alines.cfg");
  EXPECT_EQ(load_scenario(odd, s), shown + ":1: syntax error");
  EXPECT_EQ(load_scenario(odd + "-missing", s),
            shown + "-missing: cannot read the scenario file: No such file or directory");
  test::write_file(odd, "devcies = 1;\n");
  EXPECT_EQ(load_scenario(odd, s), shown + ": devcies: unknown setting");
}

}  // namespace
}  // namespace tolvo::sim
