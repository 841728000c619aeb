/*
 * Runs parse_options on made-up command lines and compares the returned message and the filled
 * Options with what is expected. The tests go through parse(), which gives the arguments the shape
 * that main receives. getopt_long keeps its position in globals, so running many cases in one
 * process also relies on parse_options starting a fresh scan at each call. Accepted and refused
 * command lines stand in tables; the environment variable and the options that end parsing early
 * have tests of their own.
 */
#include "record/options.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo::record {
namespace {

// The pointers in argv lead into the local args and die with it; Options keeps its own strings, so
// the caller can read it afterwards.
std::string parse(std::vector<std::string> args, Options* options) {
  // Comes before any pointer is taken: the insertion moves the strings, and a short one holds its
  // characters inside the object.
  args.insert(args.begin(), "tolvo-record");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  // Closes the array as main's argv is closed; argc leaves this null out.
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(args.size()), argv.data(), options);
}

// The address limit is on the value, not the length: 000000000001 has twelve digits and reads as
// 1, while 0XfFfFfFfF is the greatest that fits. After "--", "--f" is a file name.
TEST(Options, ReadsOptionsAndOperandsInAnyOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> params;
    std::optional<double> duration;
    uint32_t address;
    std::string file;
  } cases[] = {
      {{"1a", "out.scenario"}, {}, std::nullopt, 0x1a, "out.scenario"},
      {{"--param", "x.gain", "--param=y.gain", "--duration", "2.5", "0x1A", "f"},
       {"x.gain", "y.gain"},
       2.5,
       0x1a,
       "f"},
      {{"1a", "--duration=10", "f", "--param", "p"}, {"p"}, 10, 0x1a, "f"},
      // A long option abbreviated, as --help says it may be.
      {{"--dur", ".5", "--", "0XfFfFfFfF", "--f"}, {}, 0.5, 0xffffffff, "--f"},
      {{"--p=a", "--pa", "b", "1a", "f"}, {"a", "b"}, std::nullopt, 0x1a, "f"},
      {{"--duration", "7.", "000000000001", "-"}, {}, 7, 1, "-"},
      {{"0", "f"}, {}, std::nullopt, 0, "f"},
  };
  for (const Case& c : cases) {
    // front() needs a first argument, so a case in this table must have at least one.
    SCOPED_TRACE(c.args.front());
    // New for each case, because parse_options appends to params and does not reset the other
    // fields.
    Options options;
    EXPECT_EQ(parse(c.args, &options), "");
    EXPECT_EQ(options.params, c.params);
    // A case without --duration passes only if the field stayed empty; 0 would differ from
    // nullopt.
    EXPECT_EQ(options.duration_s, c.duration);
    EXPECT_EQ(options.address, c.address);
    EXPECT_EQ(options.file, c.file);
    EXPECT_FALSE(options.help);
  }
}

// getopt_long reads POSIXLY_CORRECT; the program reads no environment variable.
TEST(Options, OperandsBeforeOptionsAlsoWithPosixlyCorrect) {
  // Asserted, since without the variable the rest would pass and prove nothing.
  ASSERT_EQ(setenv("POSIXLY_CORRECT", "1", 1), 0);
  Options options;
  // A scan that stopped at "1a" would count five operands and fail with: too many operands, from
  // "f" on.
  const std::string error = parse({"1a", "--duration=10", "f", "--param", "p"}, &options);
  // Removed ahead of the checks, so that the variable does not reach later tests in this process.
  unsetenv("POSIXLY_CORRECT");
  EXPECT_EQ(error, "");
  EXPECT_EQ(options.params, std::vector<std::string>{"p"});
  EXPECT_EQ(options.duration_s, 10);
  EXPECT_EQ(options.file, "f");
}

TEST(Options, HelpAndVersionWinOverWhatFollows) {
  Options help;
  // --bogus alone is an error, so the empty message shows that the scan ended at --help.
  EXPECT_EQ(parse({"--help", "--bogus"}, &help), "");
  EXPECT_TRUE(help.help);
  Options version;
  EXPECT_EQ(parse({"--version", "zz"}, &version), "");
  EXPECT_TRUE(version.version);
  EXPECT_FALSE(version.help);
}

// Messages are compared whole. An option's error returns from within the scan, before operands are
// counted. A value is taken even when it starts with a dash, so "-1" after --duration is a bad
// number, not an unknown option.
TEST(Options, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "missing operands ADDRESS and FILE"},
      {{"1a"}, "missing operand FILE"},
      {{"1a", "f", "g"}, "too many operands, from \"g\" on"},
      {{"1a", ""}, "FILE must not be empty"},
      {{"--bogus", "1a", "f"}, "unknown option --bogus"},
      {{"--bogus=3", "1a", "f"}, "unknown option --bogus"},
      {{"-x", "1a", "f"}, "unknown option -x"},
      // There are no short options: the letters of the long ones are unknown too.
      {{"-d", "5", "1a", "f"}, "unknown option -d"},
      {{"-p", "x", "1a", "f"}, "unknown option -p"},
      {{"-dp", "1a", "f"}, "unknown option -d"},
      {{"1a", "f", "--param"}, "--param needs a NAME"},
      {{"1a", "f", "--duration"}, "--duration needs a number of SECONDS"},
      {{"--duration", "0", "1a", "f"}, "--duration needs a number of seconds above 0, not \"0\""},
      {{"--duration", "-1", "1a", "f"}, "--duration needs a number of seconds above 0, not \"-1\""},
      {{"--duration", "5s", "1a", "f"}, "--duration needs a number of seconds above 0, not \"5s\""},
      {{"--duration=nan", "1a", "f"}, "--duration needs a number of seconds above 0, not \"nan\""},
      {{"--duration", "", "1a", "f"}, "--duration needs a number of seconds above 0, not \"\""},
      // Decimal digits only: what strtod would also take is refused.
      {{"--duration", "0x10", "1a", "f"},
       "--duration needs a number of seconds above 0, not \"0x10\""},
      {{"--duration", " 5", "1a", "f"}, "--duration needs a number of seconds above 0, not \" 5\""},
      {{"--duration", "+5", "1a", "f"}, "--duration needs a number of seconds above 0, not \"+5\""},
      {{"--duration", "1e3", "1a", "f"},
       "--duration needs a number of seconds above 0, not \"1e3\""},
      {{"--duration", "inf", "1a", "f"},
       "--duration needs a number of seconds above 0, not \"inf\""},
      {{"--duration", ".", "1a", "f"}, "--duration needs a number of seconds above 0, not \".\""},
      {{"--duration", "1.2.3", "1a", "f"},
       "--duration needs a number of seconds above 0, not \"1.2.3\""},
      {{"--duration", "0.000", "1a", "f"},
       "--duration needs a number of seconds above 0, not \"0.000\""},
      // A hexadecimal number of 32 bits, and nothing else.
      {{"zz", "f"}, "\"zz\" is not an address"},
      {{"", "f"}, "\"\" is not an address"},
      {{"0x", "f"}, "\"0x\" is not an address"},
      {{" 1a", "f"}, "\" 1a\" is not an address"},
      {{"1a ", "f"}, "\"1a \" is not an address"},
      {{"1g", "f"}, "\"1g\" is not an address"},
      {{"--", "-1", "f"}, "\"-1\" is not an address"},
      {{"+1", "f"}, "\"+1\" is not an address"},
      {{"0x0x1", "f"}, "\"0x0x1\" is not an address"},
      {{"100000000", "f"}, "\"100000000\" is not an address"},
  };
  for (const Case& c : cases) {
    // Named by the message, as the first case has no argument to show.
    SCOPED_TRACE(c.error);
    Options options;
    EXPECT_EQ(parse(c.args, &options), c.error);
  }
}

}  // namespace
}  // namespace tolvo::record
