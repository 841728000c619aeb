// End-to-end tests of tolvo-settings: its check agrees with what
// tolvo-cli --auto does with the same file, show prints what --auto would
// hand over, and forget and set change the file as --auto's save writes it,
// never while an --auto holds it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/files.h"
#include "tests/harness/process.h"
#include "tests/harness/trace.h"

namespace tolvo::test {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// Relative, so it resolves in the directory a program runs in; the expected messages repeat it
// exactly as it stands here.
const char kSettingsPath[] = "tolvo/settings.conf";  // the test builds' default

// A scenario for tolvo-cli, not a settings file: auto_options passes it to cli.scenario.
const char kNoDevices[] = "devices = ( );\n";

// Eight numbers, the length of a full calibration. Must stay above kFixture, whose initialiser
// reads it: strings at namespace scope are built in the order they are defined.
const std::string kZeros = "[ 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 ]";

std::string with_devices(const std::string& devices) {
  return "version = \"2.0\";\ntolvo : { devices = (\n" + devices + "\n); };\n";
}

// The first device lists param b before a, so output in name order shows that the program sorted
// them. 0xFFFFFFFF is the largest value 32 bits hold. The second device has no params, which
// covers the empty list.
const std::string kFixture = with_devices(
    "  { id = 0x5; name = \"Panel\"; calibration = [ 0.5, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0 ];\n"
    "    params = ( { name = \"b\"; value = 2; }, { name = \"a\"; value = 0xFFFFFFFF; } ); },\n"
    "  { id = 0xB8C000E; name = \"Vekta board\"; calibration = " +
    kZeros + "; params = ( ); }");

// Pairs the settings tool with tolvo-cli on one settings file. The file lives in the tool's
// directory, while the scenario and the trace belong to cli. Members are initialised in the order
// they are declared, so tool must stay above dir and settings, which are taken from it.
class SettingsTool : public ::testing::Test {
 protected:
  ProgramCase tool{TOLVO_SETTINGS};
  ProgramCase cli{TOLVO_CLI};
  // Both programs run in the tool's directory, which holds their default file.
  std::string dir = tool.dir().path();
  // The same file as kSettingsPath, but reached from the test process, which does not run in that
  // directory.
  std::string settings = tool.dir().file(kSettingsPath);

  // The parent directory must exist before a test starts: mkfifo, mkdir and symlink in make_file
  // do not create it.
  SettingsTool() { std::filesystem::create_directory(tool.dir().file("tolvo")); }

  ProcessResult run_tool(const std::vector<std::string>& args) { return tool.run(args); }

  // tolvo-cli --auto on the default file, without devices, stopped once it
  // has handed the settings over.
  ProcessOptions auto_options() {
    cli.scenario(kNoDevices);
    ProcessOptions options = cli.options({"--auto"});
    // Moves the run from cli's own directory to the tool's, so that the relative default path
    // names the file the test wrote. The trace is still read from cli.trace_path().
    options.cwd = dir;
    return options;
  }
  ProcessResult run_auto() {
    // The signal waits for the set_settings trace line, which appears for a refused file too, so
    // this also ends runs on files that do not load.
    return run_process(auto_options(),
                       {cli.signal_after(SIGTERM, "set_settings", milliseconds(50))});
  }
};

// What stands at the settings path.
enum class Shape { file, missing, fifo, directory, unreadable };

// One row of the check table. The content counts for Shape::file alone, and included comes last
// with a default so that most rows can leave it out.
struct CheckCase {
  // Also becomes the test's name, so it must be unique in the table and hold only letters, digits
  // and underscores.
  const char* what;
  Shape shape;
  std::string content;
  int status;                 // of the check
  // Compared as a whole, warnings included, so it can be non-empty while status is 0.
  std::string lines;          // its standard error
  std::string included = "";  // device.conf, beside the file
};

// googletest finds this by argument-dependent lookup, so it must stay in CheckCase's namespace.
// Without it, a failing case would be printed as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.what; }

// Takes WithParamInterface rather than TestWithParam because SettingsTool already derives from
// Test, and a second Test base would make the class ambiguous.
class SettingsCheck : public SettingsTool, public ::testing::WithParamInterface<CheckCase> {
 protected:
  // Returns void because the ASSERT macros leave the function with a plain return.
  void make_file(const CheckCase& c) {
    switch (c.shape) {
      case Shape::file:
        write_file(settings, c.content);
        break;
      case Shape::missing:
        break;
      case Shape::fifo:
        ASSERT_EQ(mkfifo(settings.c_str(), 0644), 0);
        break;
      case Shape::directory:
        ASSERT_EQ(mkdir(settings.c_str(), 0755), 0);
        break;
      // The link resolves to the memory of whichever process opens it. It counts as a regular
      // file, so it passes the test that stops the fifo, and then reading at address 0 fails with
      // an input/output error. Removing read permission would not stop root.
      case Shape::unreadable:
        // What reading fails on, even for root.
        ASSERT_EQ(symlink("/proc/self/mem", settings.c_str()), 0);
        break;
    }
    // Goes into the working directory, not into tolvo/, because the relative name in @include is
    // looked up from there.
    if (!c.included.empty()) write_file(tool.dir().file("device.conf"), c.included);
  }
};

// Every file of the table is checked, then run by --auto: the check passes
// exactly when --auto loads the file without a word on standard error. A
// missing file is the one difference: --auto starts without settings, and
// the check, asked for a file, fails.
TEST_P(SettingsCheck, AgreesWithTheAutomaticMode) {
  const CheckCase& c = GetParam();
  make_file(c);
  // The empty string stands for no operand. Both forms must print the same messages, since the
  // default path and the named one are the same text.
  for (const char* file : {"", kSettingsPath}) {
    SCOPED_TRACE(*file == '\0' ? "the default file" : "the file named");
    ProcessResult check = run_tool(*file == '\0' ? Lines{"check"} : Lines{"check", file});
    EXPECT_EQ(describe(check), "exited " + std::to_string(c.status));
    EXPECT_EQ(check.err, c.lines);
    EXPECT_EQ(check.out, "");
  }
  ProcessResult strict = run_tool({"check", "--strict"});
  // Strict mode turns warnings into a failure: the Warnings row exits 0 without the option and 1
  // with it. Rows without a warning keep their status.
  const bool warned = c.lines.find(": warning: ") != std::string::npos;
  EXPECT_EQ(describe(strict), "exited " + std::to_string(warned ? 1 : c.status));

  // Comes after the checks because the save at the end of this run may rewrite the file.
  ProcessResult automatic = run_auto();
  ASSERT_TRUE(automatic.exited) << describe(automatic);
  const bool refused = !automatic.err.empty();
  // For SyntaxError both sides are true. For Missing the status is 1 but the shape makes the right
  // side false, so --auto must stay silent. For Warnings the status is 0, so --auto must not
  // repeat what the check warns about.
  EXPECT_EQ(refused, c.status != 0 && c.shape != Shape::missing) << automatic.err;
  // The settings are handed over once in every case, even when the file was refused.
  EXPECT_EQ(count_lines(read_lines(cli.trace_path()), "set_settings"), 1);
}

// Line numbers in the messages count the newlines of the content beside them. In
// EveryFaultOfAFile, 0x100000005 is 2^32 + 5, which cut to 32 bits would pass for id 5; the row
// also requires all faults to be listed, not just the first. In Warnings, -1 has the same 32 bits
// as 4294967295. The included file's fault is reported under its own name and line, not at the
// @include.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsCheck,
    ::testing::Values(
        CheckCase{"Valid", Shape::file, kFixture, 0, ""},
        CheckCase{"NoDevices", Shape::file, with_devices(""), 0, ""},
        CheckCase{"Warnings", Shape::file,
                  "version = \"2.1\";\nstamp = 12;\ntolvo : { devices = (\n"
                  "{ id = 5; calibration = " +
                      kZeros + ";\n  params = ( { name = \"a\"; value = -1; } ); }\n); };\n",
                  0,
                  "tolvo/settings.conf:1: warning: version is \"2.1\", not \"2.0\": the file is "
                  "read as version 2.0\n"
                  "tolvo/settings.conf:2: warning: stamp is not read\n"
                  "tolvo/settings.conf:4: warning: tolvo.devices.[0].name is missing: \"\" is "
                  "used\n"
                  "tolvo/settings.conf:5: warning: tolvo.devices.[0].params.[0].value: -1 is read "
                  "as 4294967295\n"},
        CheckCase{"SyntaxError", Shape::file,
                  "version = \"2.0\";\ntolvo : { devices = ( { id = 5; name = ", 1,
                  "tolvo/settings.conf:2: syntax error\n"},
        CheckCase{"MissingVersion", Shape::file, "tolvo : { devices = ( ); };\n", 1,
                  "tolvo/settings.conf: version is missing\n"},
        CheckCase{
            "EveryFaultOfAFile", Shape::file,
            with_devices("{ id = 0x100000005; name = \"x\"; calibration = [ 0.0 ]; params = 5; },\n"
                         "{ id = \"6\"; name = \"y\"; calibration = " +
                         kZeros + "; params = ( { name = \"a\"; } ); }"),
            1,
            "tolvo/settings.conf:3: tolvo.devices.[0].id: 0x100000005 does not fit in 32 "
            "bits\n"
            "tolvo/settings.conf:3: tolvo.devices.[0].params is not a list\n"
            "tolvo/settings.conf:3: tolvo.devices.[0].calibration.[1] is missing\n"
            "tolvo/settings.conf:4: tolvo.devices.[1].id is not an integer\n"
            "tolvo/settings.conf:4: tolvo.devices.[1].params.[0].value is missing\n"},
        CheckCase{"FaultInAnIncludedFile", Shape::file,
                  "version = \"2.0\";\ntolvo : { devices = (\n@include \"device.conf\"\n); };\n", 1,
                  "device.conf:2: tolvo.devices.[0].params.[0].value is not an integer\n",
                  "{ id = 5; name = \"x\"; calibration = " + kZeros +
                      "; params = (\n  { name = \"a\"; value = \"x\"; } ); }\n"},
        CheckCase{"MissingInclude", Shape::file, "@include \"none.conf\"\n", 1,
                  "tolvo/settings.conf:1: cannot include none.conf: No such file or directory\n"},
        CheckCase{"Missing", Shape::missing, "", 1,
                  "tolvo/settings.conf: No such file or directory\n"},
        CheckCase{"Fifo", Shape::fifo, "", 1, "tolvo/settings.conf: not a regular file\n"},
        CheckCase{"Directory", Shape::directory, "", 1, "tolvo/settings.conf: Is a directory\n"},
        CheckCase{"Unreadable", Shape::unreadable, "", 1,
                  "tolvo/settings.conf: Input/output error\n"}),
    [](const auto& test) { return std::string(test.param.what); });

TEST_F(SettingsTool, ShowsEachDeviceTypeInIdOrder) {
  write_file(settings, kFixture);
  ProcessResult table = run_tool({"show"});
  EXPECT_EQ(describe(table), "exited 0") << table.err;
  // Ids print in hexadecimal without 0x and values in decimal, so 0xFFFFFFFF becomes 4294967295.
  // Param a comes before b although the file has them the other way round.
  EXPECT_EQ(table.out,
            "id 5: Panel\n"
            "  calibration: 0.5 0 0 0 1 0 0 0\n"
            "  param a: 4294967295\n"
            "  param b: 2\n"
            "id b8c000e: Vekta board\n"
            "  calibration: 0 0 0 0 0 0 0 0\n");
  EXPECT_EQ(table.err, "");

  ProcessResult json = run_tool({"show", "--json", kSettingsPath});
  EXPECT_EQ(describe(json), "exited 0") << json.err;
  const nlohmann::json document = nlohmann::json::parse(json.out);
  // Unlike the table, JSON gives the id as a number. The empty list is spelled json::array()
  // because empty braces would not make an array.
  const nlohmann::json expected = {
      {"devices",
       {{{"id", 5},
         {"name", "Panel"},
         {"calibration", {0.5, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0}},
         {"params", {{{"name", "a"}, {"value", 4294967295u}}, {{"name", "b"}, {"value", 2}}}}},
        {{"id", 0xB8C000E},
         {"name", "Vekta board"},
         {"calibration", {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
         {"params", nlohmann::json::array()}}}}};
  // Parsed objects keep their keys sorted, so this comparison cannot see the order of members; the
  // raw text is searched for that below.
  EXPECT_EQ(document, expected) << json.out;
  // Its members in the documented order.
  EXPECT_LT(json.out.find("\"id\""), json.out.find("\"name\""));
  EXPECT_LT(json.out.find("\"calibration\""), json.out.find("\"params\""));
}

TEST_F(SettingsTool, ShowEscapesNamesAndRefusesWhatWouldNotLoad) {
  // The doubled backslash puts the escape sequence itself into the file, and loading turns it into
  // the ESC byte. Printed raw, ESC [2J would clear the terminal, so the table must show it
  // escaped, while JSON must decode back to the real byte.
  write_file(settings, with_devices("{ id = 1; name = \"a\\x1b[2Jb\"; calibration = " + kZeros +
                                    "; params = ( ); }"));
  ProcessResult table = run_tool({"show"});
  EXPECT_EQ(table.out, "id 1: a\\x1b[2Jb\n  calibration: 0 0 0 0 0 0 0 0\n");
  ProcessResult json = run_tool({"show", "--json"});
  EXPECT_EQ(nlohmann::json::parse(json.out)["devices"][0]["name"], "a\x1b[2Jb");

  write_file(settings, "tolvo : { devices = ( ); };\n");
  ProcessResult refused = run_tool({"show", "--json"});
  EXPECT_EQ(describe(refused), "exited 1");
  // A script reading standard output must get nothing rather than part of a document.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "tolvo/settings.conf: version is missing\n");
}

// What --auto's save writes for the fixture less the Vekta board.
const char kFixtureWithoutVekta[] = R"(version = "2.0";
tolvo : 
{
  devices = ( 
    {
      id = 0x5;
      name = "Panel";
      calibration = [ 0.5, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0 ];
      params = ( 
        {
          name = "a";
          value = -1;
        }, 
        {
          name = "b";
          value = 2;
        } );
    } );
};
)";

TEST_F(SettingsTool, ForgetAndSetRewriteTheFileAsTheSaveDoes) {
  write_file(settings, kFixture);
  // The rewritten file must keep this mode, which is checked after three changes.
  ASSERT_EQ(chmod(settings.c_str(), 0640), 0);
  // Only a privileged process may give a file to another owner, so ownership is set and checked
  // under root alone.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(settings.c_str(), 1234, 5678), 0);
  }

  ProcessResult forgot = run_tool({"forget", "B8C000E"});
  EXPECT_EQ(describe(forgot), "exited 0") << forgot.err;
  EXPECT_EQ(forgot.out + forgot.err, "");
  // Params are now in name order, and 0xFFFFFFFF is written as -1, the same 32 bits read as a
  // signed number.
  EXPECT_EQ(read_file(settings), kFixtureWithoutVekta);

  // Adds a param that is not there yet. 0x80000000 is 2147483648, the first value beyond the
  // signed 32-bit range. The next call changes an existing param and relies on the default path,
  // so both forms of the command are covered.
  ProcessResult set = run_tool({"set", "0x5", "c.gain", "0x80000000", kSettingsPath});
  EXPECT_EQ(describe(set), "exited 0") << set.err;
  ProcessResult again = run_tool({"set", "5", "b", "4294967295"});
  EXPECT_EQ(describe(again), "exited 0") << again.err;
  ProcessResult table = run_tool({"show"});
  // Param a was saved as -1 and must read back as 4294967295 after each further rewrite.
  EXPECT_EQ(table.out,
            "id 5: Panel\n"
            "  calibration: 0.5 0 0 0 1 0 0 0\n"
            "  param a: 4294967295\n"
            "  param b: 4294967295\n"
            "  param c.gain: 2147483648\n");

  struct stat status {};
  ASSERT_EQ(stat(settings.c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
  }
  // The exact listing shows that no temporary file remains. The lock file stays, and its mere
  // presence did not stop the later commands.
  EXPECT_EQ(list_dir(tool.dir().file("tolvo")), (Lines{"settings.conf", "settings.conf.lock"}));

  // And --auto loads what they wrote.
  ProcessResult automatic = run_auto();
  EXPECT_EQ(describe(automatic), "exited 0") << automatic.err;
  EXPECT_EQ(automatic.err, "");
  EXPECT_EQ(split_lines(automatic.out),
            (Lines{"name:Panel", "params: 3", "* a:4294967295", "* b:4294967295",
                   "* c.gain:2147483648", "* name:a value:4294967295", "* name:b value:4294967295",
                   "* name:c.gain value:2147483648"}));
}

// Refusals leave the file as it was, byte for byte.
TEST_F(SettingsTool, RefusedChangesLeaveTheFileUntouched) {
  // Expected status 1 means the file or its content stopped the command, 2 that the command line
  // was wrong. The usage text follows the message for status 2 only.
  struct Case {
    const char* what;
    std::string content;
    Lines args;
    int status;
    std::string err;
  };
  const std::string usage =
      "Usage: tolvo-settings check [FILE] [--strict]\n"
      "       tolvo-settings show [FILE] [--json]\n"
      "       tolvo-settings forget ID [FILE]\n"
      "       tolvo-settings set ID NAME VALUE [FILE]\n";
  // A calibration with one number, so the second, index 1, is the first one reported missing.
  const std::string broken = with_devices("{ id = 5; calibration = [ 0.0 ]; params = ( ); }");
  const Case cases[] = {
      {"an unknown id",
       kFixture,
       {"forget", "6"},
       1,
       "tolvo-settings: tolvo/settings.conf holds no device type 6\n"},
      {"an unknown id to set",
       kFixture,
       {"set", "b8c000f", "a", "1"},
       1,
       "tolvo-settings: tolvo/settings.conf holds no device type b8c000f\n"},
      {"a file that would not load",
       broken,
       {"set", "5", "a", "1"},
       1,
       "tolvo/settings.conf:3: tolvo.devices.[0].calibration.[1] is missing\n"},
      {"a file that would not load to forget",
       broken,
       {"forget", "5"},
       1,
       "tolvo/settings.conf:3: tolvo.devices.[0].calibration.[1] is missing\n"},
      {"a value too large",
       kFixture,
       {"set", "5", "a", "4294967296"},
       2,
       "tolvo-settings: \"4294967296\" is not a value from 0 to 4294967295 (decimal, or "
       "hexadecimal after 0x)\n" +
           usage},
      {"a negative value",
       kFixture,
       {"set", "5", "a", "-1"},
       2,
       "tolvo-settings: \"-1\" is not a value from 0 to 4294967295 (decimal, or hexadecimal "
       "after 0x)\n" +
           usage},
      {"an id that is no number",
       kFixture,
       {"forget", "panel"},
       2,
       "tolvo-settings: \"panel\" is not a device id\n" + usage},
      {"a missing operand",
       kFixture,
       {"set", "5", "a"},
       2,
       "tolvo-settings: set: missing operand VALUE\n" + usage},
      {"an option of another command",
       kFixture,
       {"forget", "5", "--json"},
       2,
       "tolvo-settings: forget: unknown option --json\n" + usage},
      {"an unknown command",
       kFixture,
       {"remove", "5"},
       2,
       "tolvo-settings: unknown command \"remove\"\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written afresh for each case, so that no case depends on the one before.
    write_file(settings, c.content);
    ProcessResult result = run_tool(c.args);
    EXPECT_EQ(describe(result), "exited " + std::to_string(c.status));
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(settings), c.content);
  }
  // With the directory gone too, the command must fail before it creates a lock file or the
  // directory to hold one.
  std::filesystem::remove_all(tool.dir().file("tolvo"));
  ProcessResult missing = run_tool({"forget", "5"});
  EXPECT_EQ(describe(missing), "exited 1");
  EXPECT_EQ(missing.err, "tolvo-settings: tolvo/settings.conf: No such file or directory\n");
  // Nothing is created for a file that is not there.
  EXPECT_FALSE(std::filesystem::exists(tool.dir().file("tolvo")));
}

// While an --auto runs on the file, neither command changes it: the run would
// overwrite the change at its stop.
TEST_F(SettingsTool, ChangesAreRefusedWhileAnAutoHoldsTheFile) {
  write_file(settings, kFixture);
  Process automatic(auto_options());
  // Once this line is in the trace the run has loaded the file and holds its lock; a command
  // started earlier could get in first.
  ASSERT_TRUE(automatic.wait_for_line(cli.trace_path(), "set_settings", milliseconds(20000)));
  const std::string in_use = "tolvo-settings: tolvo/settings.conf is in use by process " +
                             std::to_string(automatic.pid()) + " (stop the service first)\n";
  for (const Lines& args : {Lines{"forget", "5"}, Lines{"set", "5", "a", "1"}}) {
    ProcessResult refused = run_tool(args);
    EXPECT_EQ(describe(refused), "exited 3");
    EXPECT_EQ(refused.err, in_use);
    EXPECT_EQ(read_file(settings), kFixture);
  }
  // Reading needs no lock.
  EXPECT_EQ(describe(run_tool({"check"})), "exited 0");
  EXPECT_EQ(describe(run_tool({"show"})), "exited 0");
  automatic.send_signal(SIGTERM);
  // The run must have ended before the next command, since it holds the file until then.
  EXPECT_EQ(describe(automatic.wait(milliseconds(20000))), "exited 0");

  // The same command that was refused above now succeeds.
  ProcessResult after = run_tool({"forget", "5"});
  EXPECT_EQ(describe(after), "exited 0") << after.err;
}

TEST_F(SettingsTool, HelpAndVersion) {
  ProcessResult help = run_tool({"--help"});
  EXPECT_EQ(describe(help), "exited 0");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(help.out.rfind("Usage: tolvo-settings check [FILE] [--strict]\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("tolvo/settings.conf"), std::string::npos) << help.out;
  // After a command too, whatever else its line lacks; after "--" it is a file.
  for (const Lines& words : {Lines{"check", "--help"}, Lines{"forget", "--help"},
                             Lines{"set", "5", "--help", "--bogus"}}) {
    ProcessResult command_help = run_tool(words);
    EXPECT_EQ(describe(command_help), "exited 0") << words[0];
    // Help after a command is the same text as the general help, even with operands missing or an
    // unknown option present.
    EXPECT_EQ(command_help.out, help.out) << words[0];
  }
  // Here --help is taken as the name of a file that does not exist, hence the failure and no help
  // text.
  ProcessResult file_named_help = run_tool({"show", "--", "--help"});
  EXPECT_EQ(describe(file_named_help), "exited 1");
  EXPECT_EQ(file_named_help.out, "");
  ProcessResult version = run_tool({"--version"});
  EXPECT_EQ(version.out, "tolvo-settings 0.1.0\n");
  // No command at all counts as a usage error.
  EXPECT_EQ(describe(run_tool({})), "exited 2");
}

}  // namespace
}  // namespace tolvo::test
