/*
 * Tests loading, checking and saving the settings file against real files in a scratch directory.
 * The fixture writes a text to `path_`, runs one of the calls with a string stream in place of
 * standard output and keeps the echo lines in `printed`, so a test can compare the returned line,
 * the echo, the global table and the bytes left on disk. The table and the failure flag are
 * global, so the fixture resets both around each test, and the loops that load directly reset them
 * for each case too. Most accepted and refused texts also go through the checker, which has to
 * agree with the loader. What needs a process of its own, such as peak memory or giving up root,
 * runs in a child that hands its findings back as a string.
 */
#include "settings/settings_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <functional>
#include <libconfig.h++>
#include <sstream>

#include "driver/events.h"
#include "settings/device_settings.h"
#include "tests/harness/files.h"
#include "tests/harness/process.h"

namespace tolvo {
namespace {

using test::read_file;
using test::TestDir;
using test::write_file;

// One line per entry, so that a failed comparison shows what differs.
std::string describe(const DeviceSettingsMap& table) {
  // Nine significant digits are enough to tell any two different floats apart, so equal text means
  // equal calibration values. The default of six would let close values pass as the same.
  std::ostringstream text;
  text.precision(9);
  for (const auto& [key, entry] : table) {
    // The key and the id field are printed apart, so an entry filed under a key other than its own
    // id shows up in a comparison.
    text << key << ": id=" << entry.id << " name=\"" << entry.name << "\" cal=";
    for (float value : entry.calibration) text << value << ",";
    text << " params=";
    for (const auto& [name, value] : entry.params) text << name << "=" << value << ",";
    text << "\n";
  }
  return text.str();
}

// Builds an expected entry in one expression. The values are given by position, so their order
// here has to follow the member order of DeviceSettingsEntry. Passing {} for `calibration` gives
// eight zeros.
input::DeviceSettingsEntry make_entry(std::string name, uint32_t id,
                                      std::array<float, 8> calibration,
                                      std::map<std::string, uint32_t> params) {
  return {std::move(name), id, calibration, std::move(params)};
}

// Gives each test an empty table, a cleared failure flag and a scratch directory of its own. The
// helpers all work on `path_`, so a test that wants another file assigns `path_` before it calls
// them.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Clears the two globals that a load writes. It runs before a test as well as after it, so
  // neither an earlier test nor a failed assertion halfway through one can leak state into the
  // next.
  static void reset() {
    device_settings.clear();
    settings_load_failed = false;
  }

  // Loads `text` from the scratch file; what was printed lands in `printed`.
  std::string load_text(const std::string& text) {
    write_file(path_, text);
    return load();
  }
  // Loads whatever is at `path_` now, without writing it first; tests use it directly for missing
  // files, directories and other paths that load_text could not set up. It does not clear the
  // table, so a test can see what a load does to entries that were there before.
  std::string load() {
    std::ostringstream out;
    std::string result = load_settings(path_, out);
    printed = out.str();
    return result;
  }
  // Keeps only the report line and drops the status. A test that has to tell the outcomes of a
  // save apart calls save_settings itself.
  std::string save() {
    std::ostringstream out;
    std::string result = save_settings(path_, out).line;
    printed = out.str();
    return result;
  }

  // The check of the scratch file, which must agree with a load of it: a
  // load takes exactly the files that the check finds no error in, and reads
  // the same table from them. The load's own lines say why it refused.
  SettingsCheck check_agrees_with_load() {
    // The check fills a table of its own, which leaves device_settings free for the load that it
    // is compared with.
    DeviceSettingsMap checked;
    SettingsCheck found = check_settings(path_, checked);
    // The load below overwrites both globals, so they are put aside here and put back at the end.
    // A caller can go on asserting on its own load after this call.
    DeviceSettingsMap before = device_settings;
    bool failed_before = settings_load_failed;
    std::ostringstream out;
    reset();
    const std::string error = load_settings(path_, out);
    // A missing file is the one case where the two differ by design: the check counts it as an
    // error, while the load returns "" and takes it for no settings. Hence `missing` counts as
    // agreement with an empty error.
    EXPECT_EQ(found.loads() || found.missing, error.empty()) << error;
    // The tables are compared only after a load that succeeded. A failed load empties its table,
    // while the check goes on past the fault and may have filled in entries.
    if (error.empty()) {
      EXPECT_EQ(describe(checked), describe(device_settings));
    }
    device_settings = before;
    settings_load_failed = failed_before;
    return found;
  }

  // Has to be declared before `path_`, whose initializer calls dir_.file(); members are
  // initialized in the order of their declaration.
  TestDir dir_;
  std::string path_ = dir_.file("settings.conf");
  std::string printed;
};

// The lines of a check, "warning: " and all.
std::vector<std::string> lines_of(const SettingsCheck& found) {
  // Drops the `warning` flag of each problem, since the text of a warning already starts its
  // message with "warning: ".
  std::vector<std::string> lines;
  for (const SettingsCheck::Problem& problem : found.problems) lines.push_back(problem.line);
  return lines;
}

// Mixes ":" and "=" as assignment signs and spreads the groups over many lines, both of which
// libconfig accepts, so the layout differs from the one-line texts that the helpers below build.
const char kExample[] = R"(version = "2.0";
tolvo :
{
  devices = (
    {
      id = 0xB8C000E;
      name = "Example board";
      calibration = [ 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 ];
      params = (
        {
          name = "example.param";
          value = 1;
        } );
    } );
};
)";

// The decimal points matter: libconfig types a bare 0 as an integer, and a load refuses that with
// "is not a float".
const char kZeros[] = "[0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]";

std::string file_with(const std::string& devices, const std::string& version = "\"2.0\"") {
  return "version = " + version + ";\ntolvo = { devices = (" + devices + "); };\n";
}

// Writes one device group without a newline of its own, so it stays on the line where it is placed
// unless an argument brings a newline. `extra` goes in last and as it is, so it has to carry its
// own semicolon, as in "name = \"x\";".
std::string device(const std::string& id, const std::string& params, const std::string& extra = "",
                   const std::string& calibration = kZeros) {
  return "{ id = " + id + "; calibration = " + calibration + "; params = (" + params + ");" +
         extra + " }";
}

TEST_F(SettingsFileTest, LoadsValidFiles) {
  struct Case {
    const char* name;
    std::string file;
    std::string printed;
    DeviceSettingsMap table;
  };
  // Value-initialized, so all eight elements are 0.0f, the same as what kZeros loads to.
  const std::array<float, 8> zeros{};
  // Two devices with one id become one entry: with id 4 given twice, the later name and
  // calibration win, while the parameters merge, so a=1 stays from the first, b goes from 2 to 3,
  // and c ends as 5, the last value given. Negative integers are taken as their 32 bits, so -2
  // becomes 2^32 - 2 = 4294967294, with or without the L suffix.
  const Case cases[] = {
      {"the example file",
       kExample,
       "name:Example board\nparams: 1\n* example.param:1\n",
       {{0xB8C000E, make_entry("Example board", 0xB8C000E, zeros, {{"example.param", 1}})}}},
      {"no devices", file_with(""), "", {}},
      {"another version",
       file_with(device("3", "", "name = \"x\";"), "\"2.00\""),
       "Warning: Unknown format version: 2.00\nname:x\nparams: 0\n",
       {{3, make_entry("x", 3, zeros, {})}}},
      // The version is the file's text: it cannot start a line of its own.
      {"another version holding a newline",
       file_with(device("3", "", "name = \"x\";"), "\"1\\n* name:forged\""),
       "Warning: Unknown format version: 1\\x0a* name:forged\nname:x\nparams: 0\n",
       {{3, make_entry("x", 3, zeros, {})}}},
      {"a device without name",
       file_with(device("3", "")),
       "name:\nparams: 0\n",
       {{3, make_entry("", 3, zeros, {})}}},
      {"names that are not strings count as empty",
       file_with(device("3", "{ name = 5; value = 1; }", "name = 1.5;")),
       "name:\nparams: 1\n* :1\n",
       {{3, make_entry("", 3, zeros, {{"", 1}})}}},
      {"ten calibration values, members in another order, unknown settings",
       "tolvo = { other = 1; devices = ({ params = (); extra = \"x\"; calibration = "
       "[1.5, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0]; name = \"n\"; id = 9; }); };\n"
       "version = \"2.0\"; more = (1, 2);",
       "name:n\nparams: 0\n",
       {{9, make_entry("n", 9, {1.5f, 2, 3, 4, 5, 6, 7, 8}, {})}}},
      {"repeated ids and parameter names",
       file_with(device("4", "{ name = \"a\"; value = 1; }, { name = \"b\"; value = 2; }",
                        "name = \"first\";", "[1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0]") +
                 ", " +
                 device("4",
                        "{ name = \"b\"; value = 3; }, { name = \"c\"; value = 4; }, "
                        "{ name = \"c\"; value = 5; }",
                        "name = \"second\";")),
       "name:first\nparams: 2\n* a:1\n* b:2\nname:second\nparams: 3\n* b:3\n* c:4\n* c:5\n",
       {{4, make_entry("second", 4, zeros, {{"a", 1}, {"b", 3}, {"c", 5}})}}},
      // libconfig's scanner takes minutes over such a string when it reads
      // from a stream.
      {"a name of 8 MiB",
       file_with(device("1", "", "name = \"" + std::string(8 << 20, 'n') + "\";")),
       "name:" + std::string(8 << 20, 'n') + "\nparams: 0\n",
       {{1, make_entry(std::string(8 << 20, 'n'), 1, zeros, {})}}},
      {"values of 2^31 and above, in each way they can be written",
       file_with(device("0xFFFFFFFF",
                        "{ name = \"hex\"; value = 0x80000000; }, "
                        "{ name = \"decimal\"; value = 4294967295; }, "
                        "{ name = \"long\"; value = 3000000000L; }, "
                        "{ name = \"negative\"; value = -2; }, "
                        "{ name = \"long negative\"; value = -2L; }") +
                 "," + device("2147483649", "") + "," + device("7L", "")),
       "name:\nparams: 5\n* hex:2147483648\n* decimal:4294967295\n* long:3000000000\n"
       "* negative:4294967294\n* long negative:4294967294\nname:\nparams: 0\nname:\nparams: 0\n",
       {{7, make_entry("", 7, zeros, {})},
        {0x80000001u, make_entry("", 0x80000001u, zeros, {})},
        {0xFFFFFFFFu, make_entry("", 0xFFFFFFFFu, zeros,
                                 {{"hex", 0x80000000u},
                                  {"decimal", 0xFFFFFFFFu},
                                  {"long", 3000000000u},
                                  {"negative", 0xFFFFFFFEu},
                                  {"long negative", 0xFFFFFFFEu}})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    EXPECT_EQ(load_text(c.file), "");
    // The echo follows the order of the file and shows each value as it is read, before repeats
    // are merged. With the repeated id it prints both "b:2" and "b:3", though the table keeps only
    // 3.
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(describe(device_settings), describe(c.table));
    EXPECT_FALSE(settings_load_failed);
    // A load must not touch the file, so its bytes are compared with what was written.
    EXPECT_EQ(read_file(path_), c.file);
    // Some of these files draw warnings from the check, such as repeated ids or an unknown
    // setting. Warnings leave loads() true.
    EXPECT_TRUE(check_agrees_with_load().loads());
  }
}

// A file that cannot be used leaves an empty table, sets the flag and is left
// as it is. What was printed before the fault stays printed.
TEST_F(SettingsFileTest, ReportsFilesThatCannotBeUsed) {
  struct Case {
    std::string file;
    std::string error;  // after "* Error reading settings file PATH: ", or PATH when it starts with
                        // ':' or ' '; or the whole line
    std::string printed = "";
  };
  const std::string one_param = "{ name = \"p\"; value = 1; }";
  // The two texts with a NUL byte pass their length, 20, because a string built from the bare
  // literal would end at the NUL. A literal of 4294967296 is refused with its line as not fitting
  // in 32 bits, while the same number with an L suffix parses as a 64-bit integer and is refused
  // later as out of range. The echo shows how far a load got: "params: 2" comes before the
  // parameters are read, so it is printed even though the second one is at fault.
  const Case cases[] = {
      {"version = \"2.0\"; tolvo = { devices = ( ); ", "* Error parsing config file"},
      {"version = 2.0 tolvo", "* Error parsing config file"},
      {"@include \"/nonexistent/file\"\n",
       ":1: cannot include /nonexistent/file: No such file or directory"},
      {"@include \"/dev/zero\"\n", ":1: cannot include /dev/zero: not a regular file"},
      {"\n @include \"/\"\n", ":2: cannot include /: Is a directory"},
      // The first error in the file's order, as libconfig meets it.
      {"a = ;\n@include \"/nonexistent/file\"\n", "* Error parsing config file"},
      {"x =\n@include \"/nonexistent/file\"\n",
       ":2: cannot include /nonexistent/file: No such file or directory"},
      {std::string("a = ;\nnote = \"a\0b\";\n", 20), "* Error parsing config file"},
      {std::string("note = \"a\0b\";\na = ;\n", 20), ":1: a string holds a NUL byte"},
      {"\xEF\xBB\xBF" + file_with(""), "* Error parsing config file"},
      {"version = \"2.0\";\ntolvo = { devices = (\n" + device("4294967296", "") + "); };\n",
       ":3: tolvo.devices.[0].id: 4294967296 does not fit in 32 bits"},
      {file_with(device("0x1", "{ name = \"p\"; value = -2147483649; }")),
       ":2: tolvo.devices.[0].params.[0].value: -2147483649 does not fit in 32 bits"},
      {file_with(device("0x100000005", "") + ", " + device("5", "")),
       ":2: tolvo.devices.[0].id: 0x100000005 does not fit in 32 bits"},
      {"version = \"2.0\"; name = \"" + std::string(kMaxSettingsFileBytes, 'n') + "\";\n",
       " larger than 16777216 bytes"},
      {"tolvo = { devices = (); };", "version is missing"},
      {"version = 2.0; tolvo = { devices = (); };", "version is not a string"},
      {"version = \"2.0\";", "tolvo is missing"},
      {"version = \"2.0\"; tolvo = 5;", "tolvo is not a group"},
      {"version = \"2.0\"; tolvo = { };", "tolvo.devices is missing"},
      {"version = \"2.0\"; tolvo = { devices = { }; };", "tolvo.devices is not a list"},
      {file_with("5"), "tolvo.devices.[0] is not a group"},
      {file_with("{ calibration = " + std::string(kZeros) + "; params = (); }"),
       "tolvo.devices.[0].id is missing"},
      {file_with(device("\"3\"", "")), "tolvo.devices.[0].id is not an integer"},
      {file_with(device("3.0", "")), "tolvo.devices.[0].id is not an integer"},
      {file_with(device("4294967296L", "")), "tolvo.devices.[0].id is out of range"},
      {file_with(device("-2147483649L", "")), "tolvo.devices.[0].id is out of range"},
      {file_with("{ id = 1; params = (); }"), "tolvo.devices.[0].calibration is missing"},
      {file_with(device("1", "", "", "\"none\"")), "tolvo.devices.[0].calibration is not an array"},
      {file_with(device("1", "", "", "[0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]")),
       "tolvo.devices.[0].calibration.[7] is missing"},
      {file_with(device("1", "", "", "[0, 0, 0, 0, 0, 0, 0, 0]")),
       "tolvo.devices.[0].calibration.[0] is not a float"},
      {file_with(device("1", "", "", "[0.0, 1e300, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]")),
       "tolvo.devices.[0].calibration.[1] is out of range"},
      {file_with("{ id = 1; calibration = " + std::string(kZeros) + "; }"),
       "tolvo.devices.[0].params is missing"},
      {file_with(device("1", "") + ", { id = 2; calibration = " + kZeros + "; params = 1; }"),
       "tolvo.devices.[1].params is not a list", "name:\nparams: 0\n"},
      {file_with(device("1", one_param + ", 5")), "tolvo.devices.[0].params.[1] is not a group",
       "name:\nparams: 2\n* p:1\n"},
      {file_with(device("1", "{ name = \"p\"; }")), "tolvo.devices.[0].params.[0].value is missing",
       "name:\nparams: 1\n"},
      {file_with(device("1", "{ name = \"p\"; value = \"1\"; }")),
       "tolvo.devices.[0].params.[0].value is not an integer", "name:\nparams: 1\n"},
      {file_with(device("1", "{ name = \"p\"; value = 1.0; }")),
       "tolvo.devices.[0].params.[0].value is not an integer", "name:\nparams: 1\n"},
      {file_with(device("1", "{ name = \"p\"; value = 5000000000L; }")),
       "tolvo.devices.[0].params.[0].value is out of range", "name:\nparams: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    reset();
    device_settings[99].name = "left over";  // a failed load keeps nothing
    // Turns the short form in the table into the whole line. An error starting with ":" continues
    // the path with a line number, one starting with a space gets a colon first, giving "PATH:
    // larger than ...", and other text gets ": ". Each insertion makes the string start with "*",
    // so at most one of the three steps applies, and a line that is already whole stays as it is.
    std::string expected = c.error;
    const std::string prefix = "* Error reading settings file " + path_;
    if (expected[0] == ':') expected.insert(0, prefix);
    if (expected[0] == ' ') expected.insert(0, prefix + ":");
    if (expected[0] != '*') expected.insert(0, prefix + ": ");
    EXPECT_EQ(load_text(c.file), expected);
    EXPECT_EQ(printed, c.printed);
    // The entry with key 99 has to be gone too, not only what this file put in before its fault.
    EXPECT_TRUE(device_settings.empty());
    EXPECT_TRUE(settings_load_failed);
    EXPECT_EQ(read_file(path_), c.file);
    EXPECT_FALSE(check_agrees_with_load().loads());
  }
}

TEST_F(SettingsFileTest, OnlyAMissingFileMeansNoSettings) {
  // An entry from before the load tells the two outcomes apart: a missing file leaves it in the
  // table, while a failed load removes it.
  device_settings[1].name = "kept";
  EXPECT_EQ(load(), "");
  // Here the directory is missing as well as the file; that also counts as no settings.
  path_ = dir_.file("missing/settings.conf");
  EXPECT_EQ(load(), "");
  EXPECT_EQ(printed, "");
  EXPECT_EQ(device_settings.size(), 1u);
  EXPECT_FALSE(settings_load_failed);

  // Something in the way of the path.
  write_file(dir_.file("plain"), "");
  // Going through a plain file as if it were a directory fails with ENOTDIR rather than ENOENT. A
  // file may well be meant here, so this is a failure: the entry kept so far is dropped and the
  // flag is set.
  path_ = dir_.file("plain/settings.conf");
  EXPECT_EQ(load(), "* Error reading settings file " + path_ + ": Not a directory");
  EXPECT_TRUE(device_settings.empty());
  EXPECT_TRUE(settings_load_failed);
}

TEST_F(SettingsFileTest, ADirectoryInPlaceOfTheFileIsReported) {
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  EXPECT_EQ(load(), "* Error reading settings file " + path_ + ": Is a directory");
  EXPECT_TRUE(settings_load_failed);
  EXPECT_TRUE(device_settings.empty());
}

TEST_F(SettingsFileTest, AReadErrorIsReported) {
  // Reading /proc/self/mem from its start fails with EIO; libconfig's own
  // reader would end the process there.
  path_ = "/proc/self/mem";
  EXPECT_EQ(load(), "* Error reading settings file /proc/self/mem: Input/output error");
  EXPECT_TRUE(settings_load_failed);
}

// What is not a regular file at the path is refused without reading it, and
// the same holds for each file that the settings file includes.
TEST_F(SettingsFileTest, PathsThatAreNotRegularFilesAreRefused) {
  const std::string included = dir_.file("included.conf");
  struct Case {
    const char* what;
    // The ASSERT macros return from the lambda and not from the test, so a setup step that fails
    // is recorded while the loop below still runs the load.
    std::function<void()> make;
    std::string error;  // after "* Error reading settings file "
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0); },
       path_ + ": not a regular file"},
      {"a link to a device", [&] { ASSERT_EQ(symlink("/dev/zero", path_.c_str()), 0); },
       path_ + ": not a regular file"},
      {"an included FIFO",
       [&] {
         ASSERT_EQ(mkfifo(included.c_str(), 0644), 0);
         write_file(path_, "@include \"" + included + "\"\n");
       },
       path_ + ":1: cannot include " + included + ": not a regular file"},
      {"an included file larger than the bound",
       [&] {
         // The included file holds 2 + (16777216 - 40) + 1 = 16777179 bytes, 37 below the bound,
         // so it would pass alone. The first two lines of the including file already take 44, so
         // only a bound on the sum of both refuses it.
         write_file(included, "# " + std::string(kMaxSettingsFileBytes - 40, 'c') + "\n");
         write_file(path_, file_with("") + "# more than the bound with the include\n@include \"" +
                               included + "\"\n");
       },
       path_ + ":4: cannot include " + included +
           ": the files together are larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // mkfifo and symlink fail when the name is taken, so what the previous case left has to go
    // first. Removing a symbolic link removes the link and not the device it points to, and
    // removing a path that does not exist is no error.
    std::filesystem::remove(path_);
    std::filesystem::remove(included);
    c.make();
    EXPECT_EQ(load(), "* Error reading settings file " + c.error);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(settings_load_failed);
    // The check reports the same text as the load, without the "* Error reading settings file " in
    // front, and nothing besides it.
    EXPECT_EQ(lines_of(check_agrees_with_load()), std::vector<std::string>{c.error});
  }
}

// A check goes past each fault to the next, and tells what a load reads
// other than written or not at all, each at its line; the warnings alone
// leave the file loading as it is.
TEST_F(SettingsFileTest, ACheckFindsEveryFaultAndWarning) {
  using Lines = std::vector<std::string>;
  // `lines` holds the whole expected output in order, so a missing, an extra or a misplaced
  // problem fails the case.
  struct Case {
    const char* what;
    std::string file;
    Lines lines;  // after "PATH:"
    bool loads;
  };
  const std::string one = "[1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0]";
  const Case cases[] = {
      {"a valid file", kExample, {}, true},
      {"repeats",
       "version = \"2.0\";\ntolvo = { devices = (\n" +
           device("0x7", "{ name = \"a\"; value = 1; },\n{ name = \"a\"; value = 2; }",
                  "name = \"x\";") +
           ",\n" + device("7", "", "name = \"y\";") + "); };\n",
       {"4: warning: tolvo.devices.[0].params.[1]: the parameter \"a\" of "
        "tolvo.devices.[0].params.[0] is given again: the later value is used",
        "5: warning: tolvo.devices.[1].id: the id 7 of tolvo.devices.[0] is given again: the "
        "later name and calibration are used, and the parameters of both"},
       true},
      {"what is not read",
       "version = \"2.0\";\ntolvo = { other = 1; devices = (\n{ id = 1; name = 5; extra = 2;\n"
       "calibration = [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,\n 9.0];\n"
       "params = ( { value = 3; } ); } ); };\n",
       {"2: warning: tolvo.other is not read", "3: warning: tolvo.devices.[0].extra is not read",
        "3: warning: tolvo.devices.[0].name is not a string: \"\" is used",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line in two literals
        "5: warning: tolvo.devices.[0].calibration.[8] and what follows are not read: a "
        "calibration has 8 values",
        "6: warning: tolvo.devices.[0].params.[0].name is missing: \"\" is used"},
       true},
      {"values written with a minus sign",
       "version = \"2.0\";\ntolvo = { devices = (\n" +
           device("-2", "{ name = \"n\";\nvalue = -1L; }, { name = \"z\"; value = -0; }",
                  "name = \"x\";") +
           "); };\n",
       {"3: warning: tolvo.devices.[0].id: -2 is read as 4294967294",
        "4: warning: tolvo.devices.[0].params.[0].value: -1 is read as 4294967295"},
       true},
      {"faults after faults",
       "version = \"2.0\";\ntolvo = { devices = (\n5,\n{ name = \"x\"; id = 1.0;\n"
       "calibration = (0.0, 1e300, 0.0, 0.0, 0.0, 0.0, 0.0, \"s\");\nparams = ( 5,\n"
       "{ name = \"p\"; value = 5000000000L; } ); },\n{ name = \"y\"; id = 2; } ); };\n",
       {"3: tolvo.devices.[0] is not a group", "4: tolvo.devices.[1].id is not an integer",
        "5: tolvo.devices.[1].calibration.[1] is out of range",
        "5: tolvo.devices.[1].calibration.[7] is not a float",
        "6: tolvo.devices.[1].params.[0] is not a group",
        "7: tolvo.devices.[1].params.[1].value is out of range",
        "8: tolvo.devices.[2].calibration is missing", "8: tolvo.devices.[2].params is missing"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path_, c.file);
    Lines expected;
    for (const std::string& line : c.lines) expected.push_back(path_ + ":" + line);
    // This also loads the file, so the cases with warnings alone are shown to load, and to the
    // same table that the check built.
    const SettingsCheck found = check_agrees_with_load();
    EXPECT_EQ(lines_of(found), expected);
    EXPECT_EQ(found.loads(), c.loads);
  }
  // The root has no line of its own; a missing file is a fault of the check.
  write_file(path_, "tolvo = 5;\n");
  // A load would stop at the missing version; the check reports it and still looks at `tolvo`.
  EXPECT_EQ(lines_of(check_agrees_with_load()),
            (Lines{path_ + ": version is missing", path_ + ":1: tolvo is not a group"}));
  std::filesystem::remove(path_);
  // The helper accepts this although found.loads() is false, because a load of a missing file
  // returns "".
  const SettingsCheck missing = check_agrees_with_load();
  EXPECT_EQ(lines_of(missing), Lines{path_ + ": No such file or directory"});
  EXPECT_TRUE(missing.missing);
  EXPECT_FALSE(missing.loads());
  // A path or name from outside cannot end the line or send an escape.
  path_ = dir_.file("new\nline.conf");
  write_file(path_, file_with(device("1",
                                     "{ name = \"\x1b[2J\"; value = 1; }, { name = "
                                     "\"\x1b[2J\"; value = 2; }")));
  EXPECT_EQ(lines_of(check_agrees_with_load()),
            (Lines{dir_.file("new\\x0aline.conf") +
                       ":2: warning: tolvo.devices.[0].name is missing: \"\" is used",
                   dir_.file("new\\x0aline.conf") +
                       ":2: warning: tolvo.devices.[0].params.[1]: the parameter \"\\x1b[2J\" of "
                       "tolvo.devices.[0].params.[0] is given again: the later value is used"}));
}

// An included file is read in place of its directive; what loads is what the
// same text in one file gives, echo lines and all.
TEST_F(SettingsFileTest, IncludedFilesAreReadInPlace) {
  // The included text is a single device group, not a settings file in its own right: it has no
  // version and only parses where its directive stands, inside the device list.
  const std::string included = dir_.file("device.conf");
  write_file(included, device("0xB8C000E", "{ name = \"example.param\"; value = 1; }",
                              "name = \"Example board\";"));
  EXPECT_EQ(load_text("version = \"2.0\";\ntolvo = { devices = (\n  @include \"" + included +
                      "\"\n); };\n"),
            "");
  EXPECT_EQ(printed, "name:Example board\nparams: 1\n* example.param:1\n");
  EXPECT_EQ(device_settings.size(), 1u);
  EXPECT_FALSE(settings_load_failed);
}

TEST_F(SettingsFileTest, NulBytesAreParsedAsLibconfigReadsThem) {
  using namespace std::string_literals;
  // The s suffix makes a std::string of the literal's full length. Without it the text would end
  // at the NUL and the byte would never reach the file. Inside a comment the byte is skipped;
  // outside a comment or string, as in the next text, it is a syntax error.
  EXPECT_EQ(load_text(file_with("") + "# a comment with \0 in it\n"s), "");
  EXPECT_EQ(load_text(file_with("") + "\0 tolvo = 5;"s), "* Error parsing config file");
  // libconfig would cut the string there.
  EXPECT_EQ(load_text("note = \"a\0b\";\n"s + file_with("")),
            "* Error reading settings file " + path_ + ":1: a string holds a NUL byte");
}

// What the table is not read from, and a save does not keep, is left as
// libconfig reads it, however wide its literals.
TEST_F(SettingsFileTest, OnlyTheSettingsReadMustFitIn32Bits) {
  // 20251226120000 needs more than 32 bits, but nothing reads `build_stamp` or `other`, so the
  // file still loads.
  EXPECT_EQ(load_text("build_stamp = 20251226120000;\nother = [ 1, 99999999999 ];\n" +
                      file_with(device("1", "{ name = \"p\"; value = 1; }"))),
            "");
  EXPECT_EQ(printed, "name:\nparams: 1\n* p:1\n");
  EXPECT_FALSE(settings_load_failed);
  // A name that only begins like a read path is not one.
  reset();
  // Each wide literal stands close to a path that is read: `versions` beside `version`, `devicesx`
  // beside `devices`, and a `devices` inside `other` instead of `tolvo`. Matching by prefix, or by
  // the last name alone, would refuse this file.
  EXPECT_EQ(load_text("versions = 99999999999;\nversion = \"2.0\";\ntolvo = { devicesx = [ "
                      "99999999999 ]; other = { devices = 99999999999; }; devices = (); };\n"),
            "");
  EXPECT_FALSE(settings_load_failed);
  reset();
  // The same literal at a path that is read is refused, which shows that the checks above passed
  // because of where the numbers stand.
  EXPECT_EQ(load_text("version = \"2.0\";\ntolvo = { devices = (" +
                      device("1", "{ name = \"p\"; value = 99999999999; }") + "); };\n"),
            "* Error reading settings file " + path_ +
                ":2: tolvo.devices.[0].params.[0].value: 99999999999 does not fit in 32 bits");
}

// The growth of the peak memory of a child that loads `path`, in bytes, or
// why it could not be measured.
std::string peak_growth_of_load(const std::string& path) {
  // ru_maxrss is a high-water mark that does not go down when memory is freed, so each measurement
  // needs a fresh process; in the test's own process an earlier, larger load would hide the
  // growth.
  test::ChildResult result = test::run_in_child(false, [&] {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::ostringstream out;
    std::string error = load_settings(path, out);
    // An error takes the place of the number. It starts with "*", so the caller can tell it from a
    // size by its first character.
    if (!error.empty()) return error;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // Linux reports ru_maxrss in units of 1024 bytes, hence the factor.
    return std::to_string((after.ru_maxrss - before.ru_maxrss) * 1024L);
  });
  return result.skipped.empty() ? result.value : result.skipped;
}

// What a file holds, however it is laid out, bounds what its load takes: a
// few times its size, never so much for each of its lines.
TEST_F(SettingsFileTest, MemoryIsBoundedByTheFileSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory hides the reader's";
#endif
  // 4 Mi lines of one byte each make the number of lines as large as the number of bytes, the
  // worst layout for a reader that keeps something for each line.
  const size_t lines = size_t{4} << 20;
  std::string included = dir_.file("included.conf");
  write_file(included, std::string(lines, '\n'));
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"newlines", file_with("") + std::string(lines, '\n')},
      {"comments", file_with("") + std::string(lines / 2, '#') + std::string(lines / 2, '\n')},
      {"included newlines",
       "@include \"" + included + "\"\n" + file_with("") + "@include \"" + included + "\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, c.file);
    // The text with the directives is short, but it brings in the included file twice, so 2 * 4
    // MiB are added. Without that the bound would be taken from the few bytes of the directives.
    size_t size = c.file.size() + (c.file[0] == '@' ? 2 * lines : 0);
    std::string growth = peak_growth_of_load(path_);
    ASSERT_TRUE(!growth.empty() && std::isdigit(static_cast<unsigned char>(growth[0]))) << growth;
    // For the 4 MiB cases this allows about 6 * 4 + 32 = 56 MiB. Keeping just 16 bytes for each of
    // the 4 Mi lines would already take 64 MiB and fail. The fixed 32 MiB leaves room for costs
    // that do not depend on the file.
    EXPECT_LE(std::stoull(growth), 6 * size + (size_t{32} << 20));
  }
}

// Root reads any file, so a child gives up root before it tries.
TEST_F(SettingsFileTest, AFileWithoutReadAccessIsReported) {
  write_file(path_, kExample);
  ASSERT_EQ(chmod(path_.c_str(), 0), 0);
  // Other users have to be able to pass through the directory, so that the refusal comes from the
  // mode of the file and not from its directory.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  test::ChildResult result = test::run_in_child(false, [&] {
    // The group has to go first: once setuid has given up root, the process may no longer change
    // its group. When the test does not run as root, neither call is made.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      return std::string("cannot drop root");
    }
    std::ostringstream out;
    std::string error = load_settings(path_, out);
    // The globals that the load sets are the child's, so their values go back to the parent inside
    // the string. The expected "||1|0" reads as nothing echoed, the flag set and an empty table.
    return error + "|" + out.str() + "|" + std::to_string(settings_load_failed) + "|" +
           std::to_string(device_settings.size());
  });
  ASSERT_EQ(result.skipped, "");
  EXPECT_EQ(result.value, "* Error reading settings file " + path_ + ": Permission denied||1|0");
}

TEST_F(SettingsFileTest, SavesInOrderAndEchoesEachParameter) {
  device_settings[7] = make_entry("seven", 7, {}, {{"b", 2}, {"a", 1}});
  device_settings[3] = make_entry("three", 99, {}, {});  // the key is written, not the id field
  EXPECT_EQ(save(), "");
  // std::map keeps the parameters sorted by name, so "a" comes before "b" whatever order they were
  // given in. Device 3 is written first but has no parameters and so prints nothing.
  EXPECT_EQ(printed, "* name:a value:1\n* name:b value:2\n");

  // Reads the file with libconfig itself rather than load_settings, so that a mistake shared by
  // the saver and the loader cannot cancel out, and so that the written form can be checked, such
  // as the id in hexadecimal.
  libconfig::Config config;
  config.readFile(path_.c_str());
  EXPECT_STREQ(config.lookup("version").c_str(), "2.0");
  const libconfig::Setting& devices = config.lookup("tolvo.devices");
  ASSERT_EQ(devices.getLength(), 2);
  EXPECT_EQ(static_cast<int>(devices[0]["id"]), 3);
  EXPECT_EQ(devices[0]["id"].getFormat(), libconfig::Setting::FormatHex);
  EXPECT_STREQ(devices[0]["name"].c_str(), "three");
  EXPECT_EQ(devices[0]["calibration"].getLength(), 8);
  EXPECT_EQ(devices[0]["params"].getLength(), 0);
  EXPECT_EQ(static_cast<int>(devices[1]["id"]), 7);
  EXPECT_STREQ(devices[1]["params"][0]["name"].c_str(), "a");
  EXPECT_STREQ(devices[1]["params"][1]["name"].c_str(), "b");
  EXPECT_EQ(static_cast<int>(devices[1]["params"][1]["value"]), 2);
}

TEST_F(SettingsFileTest, SavesAnEmptyTable) {
  EXPECT_EQ(save(), "");
  EXPECT_EQ(printed, "");
  libconfig::Config config;
  config.readFile(path_.c_str());
  EXPECT_STREQ(config.lookup("version").c_str(), "2.0");
  // The empty list has to be written: a file without tolvo.devices would be refused by the next
  // load as "tolvo.devices is missing".
  EXPECT_TRUE(config.lookup("tolvo.devices").isList());
  EXPECT_EQ(config.lookup("tolvo.devices").getLength(), 0);
}

TEST_F(SettingsFileTest, TenCalibrationValuesAreWrittenBackAsEight) {
  // The load keeps the first eight values, as the entry has room for no more, so the ninth and
  // tenth are gone from the file after a save.
  load_text(file_with(device("1", "", "", "[1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0]")));
  EXPECT_EQ(save(), "");
  libconfig::Config config;
  config.readFile(path_.c_str());
  EXPECT_EQ(config.lookup("tolvo.devices.[0].calibration").getLength(), 8);
}

TEST_F(SettingsFileTest, EveryValueSurvivesASaveAndALoad) {
  // Collects values that are easy to lose in text: quotes, backslashes and control characters in
  // names, an empty name, floats at both ends of the range and below the normal one, and ids and
  // values with the top bit set, which a signed 32-bit integer would show as negative.
  DeviceSettingsMap table;
  table[0] = make_entry("", 0, {}, {});
  table[VEKTA_DEVICE_ID] =
      make_entry("Vekta \"board\" \\ tab\there\nnew line \x01\x7f \xc3\xa9", VEKTA_DEVICE_ID,
                 {0.1f, -0.0f, FLT_MAX, -FLT_MAX, FLT_MIN, FLT_TRUE_MIN, 1e10f, 123456.789f},
                 {{"zero", 0},
                  {"top bit", 0x80000000u},
                  {"all bits", 0xFFFFFFFFu},
                  {"", 12345},
                  {"weird \"name\"\n", 1}});
  table[0x80000001u] = make_entry("top", 0x80000001u, {}, {{"p", 0x7FFFFFFF}});
  table[0xFFFFFFFFu] = make_entry("last", 0xFFFFFFFFu, {}, {});
  device_settings = table;

  ASSERT_EQ(save(), "");
  // Emptied first, so that what is compared below can only have come from the file.
  device_settings.clear();
  ASSERT_EQ(load(), "");
  EXPECT_EQ(describe(device_settings), describe(table));
  // Checked by itself because -0.0f == 0.0f is true, so comparing the values would not notice a
  // lost sign.
  EXPECT_EQ(std::signbit(device_settings[VEKTA_DEVICE_ID].calibration[1]), true);
  // The names' control characters are escaped in the echo, so that none can
  // end its line.
  EXPECT_EQ(printed,
            "name:\nparams: 0\n"
            "name:Vekta \"board\" \\ tab\\x09here\\x0anew line \\x01\\x7f \xc3\xa9\nparams: 5\n"
            "* :12345\n* all bits:4294967295\n* top bit:2147483648\n* weird \"name\"\\x0a:1\n"
            "* zero:0\n"
            "name:top\nparams: 1\n* p:2147483647\nname:last\nparams: 0\n");
}

// What the file cannot hold as it is: libconfig writes a non-finite float as
// "nan.0" or "inf.0", which it cannot read back, and cuts a string at a NUL
// byte, so that two parameters could merge into one.
TEST_F(SettingsFileTest, ATableTheFileCannotHoldIsNotSaved) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    input::DeviceSettingsEntry second;
    std::string error;
    std::string printed;
  };
  // The numbers in the messages are positions in the file, not ids: the device with id 2 is second
  // and so is [1]. The echo stops where the fault is met, so "q" is not printed when the name of
  // its device is at fault. "gain" sorts before "gain\0x" and is written and echoed first, which
  // makes the first bad parameter [1].
  const Case cases[] = {
      {"a NaN calibration value", make_entry("two", 2, {0, 0, NAN, 0, 0, 0, 0, 0}, {}),
       "tolvo.devices.[1].calibration.[2] is not a finite number", "* name:p value:1\n"},
      {"an infinite calibration value", make_entry("two", 2, {0, 0, 0, 0, 0, 0, 0, -INFINITY}, {}),
       "tolvo.devices.[1].calibration.[7] is not a finite number", "* name:p value:1\n"},
      {"a NUL byte in a device name", make_entry("tw\0o"s, 2, {}, {{"q", 2}}),
       "tolvo.devices.[1].name holds a NUL byte", "* name:p value:1\n"},
      {"a NUL byte in a parameter name",
       make_entry("two", 2, {}, {{"gain", 1}, {"gain\0x"s, 2}, {"gain\0y"s, 3}}),
       "tolvo.devices.[1].params.[1].name holds a NUL byte",
       "* name:p value:1\n* name:gain value:1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path_, "old");
    device_settings.clear();
    device_settings[1] = make_entry("one", 1, {}, {{"p", 1}});
    // The fault is in the second device, so part of the output has been built by then. The old
    // file must still be whole.
    device_settings[2] = c.second;
    std::ostringstream out;
    const SettingsSaved saved = save_settings(path_, out);
    EXPECT_EQ(saved.line, "* Error saving settings file " + path_ + ": " + c.error);
    EXPECT_EQ(saved.status, ReplaceStatus::not_replaced);
    EXPECT_EQ(out.str(), c.printed);
    EXPECT_EQ(read_file(path_), "old");
    // The only entry left is the settings file itself, so a refused save leaves no temporary file
    // or copy behind.
    EXPECT_EQ(test::list_dir(dir_.path()), std::vector<std::string>{"settings.conf"});
  }
}

// A file larger than a load reads would be refused at the next start, and so
// never rewritten again: the old file stays instead.
TEST_F(SettingsFileTest, ATableLargerThanALoadReadsIsNotSaved) {
  write_file(path_, "old");
  // The name alone is as long as the whole file may be, so any text around it takes the file over
  // the bound.
  device_settings[1] = make_entry(std::string(kMaxSettingsFileBytes, 'n'), 1, {}, {});
  const std::string error = save();
  // Only the start and the end of the line are compared. The size between them depends on the
  // layout of the written file, which this test does not fix.
  const std::string start = "* Error saving settings file " + path_ + ": the settings take ";
  const std::string end =
      " bytes, more than the " + std::to_string(kMaxSettingsFileBytes) + " that a load reads";
  EXPECT_EQ(error.substr(0, start.size()), start) << error.substr(0, 200);
  // Has to hold before the subtraction below: with a shorter line the unsigned difference would
  // wrap around, and substr would throw instead of failing the comparison.
  ASSERT_GT(error.size(), end.size());
  EXPECT_EQ(error.substr(error.size() - end.size()), end);
  EXPECT_EQ(read_file(path_), "old");
  EXPECT_EQ(test::list_dir(dir_.path()), std::vector<std::string>{"settings.conf"});
}

TEST_F(SettingsFileTest, SaveFailuresNameTheFileAndTheCause) {
  // A file cannot be renamed over a directory, so the save fails at its last step, after the new
  // content has been prepared.
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  device_settings[1] = make_entry("one", 1, {}, {{"p", 1}});
  EXPECT_EQ(save(),
            "* Error saving settings file " + path_ + ": cannot replace the file: Is a directory");
  // The parameter lines come before the file is written, so they appear anyway.
  EXPECT_EQ(printed, "* name:p value:1\n");
  // The one name listed is the directory made above; nothing that the save wrote on its way is
  // left beside it.
  EXPECT_EQ(test::list_dir(dir_.path()), std::vector<std::string>{"settings.conf"});
}

}  // namespace
}  // namespace tolvo
