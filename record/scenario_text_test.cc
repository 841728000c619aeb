#include "record/scenario_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "driver/events.h"
#include "simulator/scenario.h"
#include "tests/harness/files.h"

namespace tolvo::record {
namespace {

RecordedEvent event(int64_t ns, uint32_t type, uint32_t w0, uint32_t w1, uint32_t w2) {
  return RecordedEvent{ns, type, {w0, w1, w2}};
}

std::string whole_text(const connected_device_info& device, const Parameters& params,
                       const std::vector<RecordedEvent>& events) {
  ScenarioText text(device, params);
  std::string all;
  for (const RecordedEvent& e : events) {
    text.add(e);
    all += text.take_text();
  }
  text.finish();
  return all + text.take_text();
}

TEST(ScenarioText, WritesTheDeviceAndEachEventAsSent) {
  // Times are cut, not rounded, to the microsecond: 1'234'567'890 ns gives 1234.567 and 1'999 ns
  // gives 0.001. The id loses its leading zero, while the words are padded to eight digits.
  const std::string text =
      whole_text({0x0B8C000E, 0x1A, 0, 1, "Vekta board"}, {{"vekta.method", 2}},
                 {event(1'234'567'890, EVENT_POINTER, 0x3F000000, 0x3E800000, 0),
                  event(1'999, EVENT_DATA, 1, 0x140, 0xFFFFFFFF)});
  EXPECT_EQ(text,
            "# Recorded by tolvo-record. Replay it with the simulated libtolvo:\n"
            "#   TOLVO_SIM_SCENARIO=FILE tolvo-sandbox\n"
            "devices = (\n"
            "  { id = 0xB8C000E; address = 0x1A; name = \"Vekta board\";\n"
            "    params = ( { name = \"vekta.method\"; value = 2; } );\n"
            "    events = (\n"
            "      { after = 1234.567; type = 0; words = [ 0x3F000000, 0x3E800000, 0x00000000 ]; },"
            "  # x=0.5000 y=0.2500\n"
            "      { after = 0.001; type = 3; words = [ 0x00000001, 0x00000140, 0xFFFFFFFF ]; }\n"
            "    ); }\n"
            ");\n");
}

// The payload's word `index` (0 to 2), bit for bit.
uint32_t word_at(const input_event& e, size_t index) {
  // Copied out byte by byte, since the payload is not read through its own type here; a NaN
  // pattern then compares as a plain integer.
  uint32_t word;
  std::memcpy(&word, reinterpret_cast<const unsigned char*>(&e) + EVENT_PAYLOAD_OFFSET + 4 * index,
              sizeof word);
  return word;
}

// Whatever the device sends, the simulator reads the recording back as it was:
// odd names, the largest values, NaN words, unknown types, no events at all.
TEST(ScenarioText, TheSimulatorReadsItBackBitForBit) {
  const connected_device_info devices[] = {
      {0xFFFFFFFF, 0, 0, 1, "quote \" back\\slash tab\t newline\n \x7f ümlaut */ /*"},
      {0x80000000, 0xFFFFFFFF, 0, 1, ""},
  };
  const Parameters params[] = {{{"a", 0}, {"b", 0xFFFFFFFF}, {"c", 0x80000000}}, {}};
  // The times sit on the edges of the microsecond: 999 ns reads back as 0 and 1000 ns as 1. The
  // last two are a day after the start and one microsecond apart, so a loss of precision in large
  // times would show.
  const std::vector<RecordedEvent> events[] = {
      {event(0, EVENT_POINTER, 0x7FC00000, 0xFF800000, 0xDEADBEEF), event(999, EVENT_KEY, 0, 0, 0),
       event(1000, EVENT_STATUS, 1, 2, 3),
       event(86'400'000'000'000, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 1),
       event(86'400'000'001'000, EVENT_DATA, 9, 0xFFFFFFFF, 0x7F800001)},
      {},
  };
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    test::TestDir dir;
    test::write_file(dir.file("recording"), whole_text(devices[i], params[i], events[i]));
    sim::Scenario scenario;
    ASSERT_EQ(sim::load_scenario(dir.file("recording"), scenario), "");
    ASSERT_EQ(scenario.devices.size(), 1u);
    const sim::Device& device = scenario.devices[0];
    EXPECT_EQ(device.id, devices[i].id);
    EXPECT_EQ(device.address, devices[i].address);
    EXPECT_EQ(device.name, devices[i].name);
    EXPECT_TRUE(device.presence.empty());
    EXPECT_FALSE(device.motion);
    EXPECT_EQ(device.params, params[i]);
    ASSERT_EQ(device.events.size(), events[i].size());
    for (size_t k = 0; k < events[i].size(); ++k) {
      const RecordedEvent& sent = events[i][k];
      const sim::ScriptedEvent& read = device.events[k];
      EXPECT_EQ(read.after_us, sent.since_start_ns / 1000) << k;
      EXPECT_EQ(read.event.type, sent.type) << k;
      for (size_t w = 0; w < 3; ++w) EXPECT_EQ(word_at(read.event, w), sent.words[w]) << k;
    }
  }
}

// What has been written so far, with the closing text after it, is a whole
// scenario at every step: the events so far and the presence steps so far;
// at the end the text is the closing text's.
TEST(ScenarioText, WhatIsWrittenWithItsClosingIsAlwaysAWholeScenario) {
  test::TestDir dir;
  ScenarioText text({0x1, 0x2, 0, 1, "p"}, {});
  std::string written = text.take_text();
  EXPECT_EQ(text.text(), "");
  auto load = [&](const std::string& content) {
    test::write_file(dir.file("recording"), content);
    sim::Scenario scenario;
    EXPECT_EQ(sim::load_scenario(dir.file("recording"), scenario), "");
    return scenario;
  };
  EXPECT_EQ(load(written + text.closing()).devices.at(0).events.size(), 0u);
  for (uint32_t n = 0; n < 6; ++n) {
    SCOPED_TRACE(n);
    text.add(event(int64_t{n} * 1'000'000, n % 2 == 0 ? EVENT_POINTER : EVENT_DATA, n, 0, 0));
    if (n == 2) text.add_presence(0, 1u);
    if (n == 3) text.add_presence(2'500'000'123, 0u);
    if (n == 4) text.add_presence(4'000'000'000, std::nullopt);
    written += text.take_text();
    const sim::Scenario scenario = load(written + text.closing());
    ASSERT_EQ(scenario.devices.size(), 1u);
    const sim::Device& device = scenario.devices[0];
    ASSERT_EQ(device.events.size(), n + 1);
    EXPECT_EQ(word_at(device.events[n].event, 0), n);
    EXPECT_EQ(device.events[n].after_us, n * 1000);
    EXPECT_EQ(device.presence.size(), n < 2 ? 0 : std::min<size_t>(n - 1, 3));
  }
  const std::string closing = text.closing();
  EXPECT_EQ(closing,
            "\n    );\n"
            "    presence = ( { at = 0.000; status = 1; },\n"
            "                 { at = 2500.000; status = 0; },\n"
            "                 { at = 4000.000; absent = true; } ); }\n"
            ");\n");
  text.finish();
  EXPECT_EQ(text.text(), closing);
  const sim::Device device = load(written + closing).devices.at(0);
  ASSERT_EQ(device.presence.size(), 3u);
  EXPECT_EQ(device.presence[1].at_us, 2'500'000);
  EXPECT_EQ(device.presence[1].status, 0u);
  EXPECT_FALSE(device.presence[1].absent);
  EXPECT_TRUE(device.presence[2].absent);
}

// The comment after a pointer event shows its position for a person.
TEST(ScenarioText, PointerEventsShowTheirPosition) {
  // -5e-6 scales to -0.05 and rounds to magnitude 0, which drops the sign. 0x4E6E6B28 is exactly
  // 1e9, the first value outside put_float's open range, so to_chars writes it.
  struct Case {
    uint32_t x, y;
    const char* comment;
  } cases[] = {
      {0x3F800000, 0x00000000, "# x=1.0000 y=0.0000"},
      {0x3DCCCCCD, 0xBF000000, "# x=0.1000 y=-0.5000"},    // 0.1, -0.5
      {0x3E4D67FC, 0x3F04D283, "# x=0.2006 y=0.5188"},     // rounded to four decimals
      {0xB6A7C5AC, 0x447A0000, "# x=0.0000 y=1000.0000"},  // -5e-6 rounds to no sign
      {0x7FC00000, 0xFF800000, "# x=nan y=-inf"},
      {0x4E6E6B28, 0xCE6E6B28, "# x=1e+09 y=-1e+09"},  // beyond the fixed form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    const std::string text =
        whole_text({1, 2, 0, 1, "p"}, {}, {event(0, EVENT_POINTER, c.x, c.y, 0)});
    // The match runs from the end of the words to the newline, so a stray comma or an extra digit
    // fails too.
    EXPECT_NE(text.find("]; }  " + std::string(c.comment) + "\n"), std::string::npos) << text;
  }
}

// The comments at the top: outside text can neither end their line nor the
// comment that the recorder's first write goes in, and the command line reads
// back as the shell took it.
TEST(ScenarioText, TheInfoCommentsAreLinesThatAReplaySkips) {
  RecordingInfo info;
  info.program = "tolvo-record 0.1.0";
  info.started = "2027-01-04T11:34:33.123Z";
  info.host = "host\nname";
  info.device.id = 0x0B8C000E;
  info.device.address = 0x1A;
  info.device.name = "a */ b\x1b[2J";
  info.command_line = {"tolvo-record", "--param", "it's", "1a", "", "x y", "a*/b\n"};
  const std::string comments = info_comments(info);
  EXPECT_EQ(comments,
            "# Program: tolvo-record 0.1.0\n"
            "# Started: 2027-01-04T11:34:33.123Z\n"
            "# Host: host\\x0aname\n"
            "# Device: id b8c000e, address 1a, name a *\\x2f b\\x1b[2J\n"
            "# Command line: tolvo-record --param 'it'\\''s' 1a '' 'x y' 'a*\\x2fb\\x0a'\n");

  // Replayed as it is, and also inside a comment, as the first write puts it.
  test::TestDir dir;
  ScenarioText text({0x1, 0x2, 0, 1, "p"}, {}, comments);
  text.finish();
  const std::string whole(text.text());
  for (const std::string& file : {whole, "/*" + whole.substr(0, 200) + "/*"}) {
    test::write_file(dir.file("s"), file);
    sim::Scenario scenario;
    EXPECT_EQ(sim::load_scenario(dir.file("s"), scenario), "");
  }
  EXPECT_EQ(shell_words({"a", "b=c", "-"}), "a b=c -");
}

TEST(ScenarioText, RecordedTakesThePayloadBitForBit) {
  input_event e{};
  e.type = 77;
  // Read as floats these are NaNs and a negative zero, which a float comparison would not tell
  // apart properly; as integers each bit counts.
  const uint32_t words[3] = {0x7FC00001, 0x80000000, 0xFFFFFFFF};
  std::memcpy(reinterpret_cast<unsigned char*>(&e) + EVENT_PAYLOAD_OFFSET, words, sizeof words);
  const RecordedEvent r = recorded(e, 42);
  EXPECT_EQ(r.since_start_ns, 42);
  EXPECT_EQ(r.type, 77u);
  EXPECT_EQ(r.words[0], words[0]);
  EXPECT_EQ(r.words[1], words[1]);
  EXPECT_EQ(r.words[2], words[2]);
}

}  // namespace
}  // namespace tolvo::record
