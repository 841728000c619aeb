#include "shared/config_file.h"

#include <gtest/gtest.h>

#include "tests/harness/files.h"

namespace tolvo {
namespace {

using test::TestDir;
using test::write_file;

// Reads `text` as the file `main.conf`, with its includes, and parses it.
// Returns the first error, or the values of the root's integer and string
// settings, "name=value" each.
std::string load(const TestDir& dir, const std::string& text) {
  std::string path = dir.file("main.conf");
  ConfigText config_text;
  std::string error = include_files(path, text, 4096, config_text);
  libconfig::Config config;
  if (error.empty()) error = parse_config(config_text, config);
  if (error.empty()) error = check_integer_literals(config_text, config, {});
  if (!error.empty()) return error;
  std::string values;
  const libconfig::Setting& root = config.getRoot();
  for (int index = 0; index < root.getLength(); ++index) {
    const libconfig::Setting& setting = root[index];
    values += std::string(setting.getName()) + "=";
    if (setting.getType() == libconfig::Setting::TypeString) values += setting.c_str();
    if (setting.getType() == libconfig::Setting::TypeInt) values += std::to_string(int{setting});
    values += " ";
  }
  return values;
}

// Only a directive that libconfig itself would act on is one; what follows it
// on its line is read after the included text, never joined to it.
TEST(IncludeFiles, PutsIncludedFilesInPlaceOfTheirDirectives) {
  TestDir dir;
  std::string included = dir.file("included.conf");
  write_file(included, "b = 2; # with a newline at the end\n");
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {"a = 1;\n\t @include \"" + included + "\" c = 3;\n", "a=1 b=2 c=3 "},
      {"s = \"\n@include \\\"/nonexistent\\\"\n\"; /*\n@include \"/nonexistent\"\n*/ a = 1;",
       "s=\n@include \"/nonexistent\"\n a=1 "},
      {"# @include \"/nonexistent\"\na = 1; // @include \"/nonexistent\"\n", "a=1 "},
      {"a = 1;\n@include \"" + included + "\"\nc = ;", dir.file("main.conf") + ":3: syntax error"},
      {"a = 1;\n@include \"" + included, "a=1 "},
      {"a = 1; @include \"" + included + "\"\n", dir.file("main.conf") + ":1: syntax error"},
      // A NUL byte would cut the string short.
      {std::string("s = \"a\0b\";", 10), dir.file("main.conf") + ":1: a string holds a NUL byte"},
      {std::string("a = 1; # \0\n", 11), "a=1 "},
      // A name that would break the error line is shown escaped.
      {"@include \"a\nb\"\n",
       dir.file("main.conf") + ":1: cannot include a\\x0ab: No such file or directory"},
      {"@include \"" + included + "\"\n@include \"" + included + "\"\n",
       included + ":1: duplicate setting name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(load(dir, c.text), c.result);
  }
}

TEST(IncludeFiles, BoundsTheWholeText) {
  TestDir dir;
  std::string included = dir.file("included.conf");
  write_file(included, "# " + std::string(4000, 'c') + "\n");
  EXPECT_EQ(load(dir, "@include \"" + included + "\"\n"), "");
  EXPECT_EQ(load(dir, std::string(100, '\n') + "@include \"" + included + "\"\n"),
            dir.file("main.conf") + ":101: cannot include " + included +
                ": the files together are larger than 4096 bytes");
  // Each inclusion counts, so that includes of includes cannot multiply the
  // work while adding nothing to the text.
  std::string empty = dir.file("empty.conf");
  write_file(empty, "");
  std::string many;
  for (int i = 0; i < 30; ++i) many += "@include \"" + empty + "\"\n";
  write_file(included, many);
  std::string three_times;
  for (int i = 0; i < 3; ++i) three_times += "@include \"" + included + "\"\n";
  EXPECT_EQ(load(dir, three_times), dir.file("main.conf") + ":3: cannot include " + included +
                                        ": the files together are larger than 4096 bytes");

  std::string text;
  write_file(included, std::string(4097, ' '));
  EXPECT_EQ(read_regular_file(included, 4096, text).message, "larger than 4096 bytes");
  EXPECT_EQ(text, "");
  write_file(included, std::string(4096, ' '));
  EXPECT_EQ(read_regular_file(included, 4096, text).status, FileRead::Status::read);
  EXPECT_EQ(text.size(), 4096u);

  // Only a missing file is told apart: a caller may take it for "none yet".
  const FileRead missing = read_regular_file(dir.file("missing.conf"), 4096, text);
  EXPECT_EQ(missing.status, FileRead::Status::missing);
  EXPECT_EQ(missing.message, "No such file or directory");
  const FileRead directory = read_regular_file(dir.path(), 4096, text);
  EXPECT_EQ(directory.status, FileRead::Status::unreadable);
  EXPECT_EQ(directory.message, "Is a directory");
}

// libconfig's scanner reads on from the end of an included file into the file
// that includes it in the same string or comment; a directive that this reader
// took for text would reach libconfig's own reading of includes.
TEST(IncludeFiles, AFileThatEndsInsideAStringOrACommentIsRefused) {
  TestDir dir;
  std::string included = dir.file("included.conf");
  struct Case {
    const char* open;   // the included file
    const char* close;  // what ends its string or comment in the including file
  } cases[] = {
      {"s = \"no end", "\""},
      {"s = \"an escaped quote\\\"", "\""},
      {"a = 1; /* no end", "*/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open);
    write_file(included, c.open);
    EXPECT_EQ(
        load(dir, "@include \"" + included + "\"\n" + c.close + "\n@include \"/nonexistent\"\n"),
        dir.file("main.conf") + ":1: cannot include " + included +
            ": it ends inside a string or a comment");
  }
  write_file(included, "s = \"closed\"; /* closed */ # to the end\n");
  EXPECT_EQ(load(dir, "@include \"" + included + "\"\na = 1;\n"), "s=closed a=1 ");
}

// The settings of `setting`, one "path=type:value" each, to compare trees.
std::string describe(const libconfig::Setting& setting) {
  std::string described;
  for (int index = 0; index < setting.getLength(); ++index) {
    const libconfig::Setting& member = setting[index];
    described += member.getPath() + "=" + std::to_string(member.getType()) + ":";
    switch (member.getType()) {
      case libconfig::Setting::TypeInt:
        described += std::to_string(int{member});
        break;
      case libconfig::Setting::TypeInt64:
        described += std::to_string(static_cast<long long>(member));
        break;
      case libconfig::Setting::TypeFloat:
        described += std::to_string(double{member});
        break;
      case libconfig::Setting::TypeString:
        described += member.c_str();
        break;
      default:
        break;
    }
    described += " ";
    if (member.isAggregate()) described += describe(member);
  }
  return described;
}

// Every difference from libconfig 1.5 at the edges of its grammar, with
// libconfig itself reading the same files as the judge: where both accept a
// text the trees are the same, and where the reader refuses one libconfig
// refuses it too, or cuts a value that the reader will not cut.
TEST(IncludeFiles, ReadsWhatLibconfigReads) {
  TestDir dir;
  const std::string main = dir.file("main.conf");
  const std::string included = dir.file("included.conf");
  const std::string with_backslash = dir.file("a\\b.conf");
  write_file(with_backslash, "from = \"a\\\\b\";\n");
  write_file(dir.file("ab.conf"), "from = \"ab\";\n");
  using namespace std::string_literals;
  enum Libconfig { kAccepts, kRefuses, kCuts };
  struct Case {
    std::string text;
    std::string included;  // the content of included.conf
    std::string error;     // the reader's, after "FILE:"; "" when it accepts the text
    Libconfig libconfig = kAccepts;
  } cases[] = {
      // An included file that ends in a comment without a newline.
      {"@include \"" + included + "\"\nc = 3;\n", "b = 2; # no newline", "included:1: syntax error",
       kRefuses},
      {"@include \"" + included + "\"\nc = 3;\n", "b = 2;\n// no newline",
       "included:2: syntax error", kRefuses},
      {"a = 1; # no newline", "", "main:1: syntax error", kRefuses},
      {"@include \"" + included + "\" c = 3;\n", "b = 2;", ""},
      {"@include \"" + included + "\"\n", "b = 2; /* closed */", ""},
      // A directive starts a line: a second one on the same line is none.
      {"@include \"" + included + "\" @include \"" + included + "\"\n", "b = 2;\n",
       "main:1: syntax error", kRefuses},
      {"a = 1;\n  \t@include \"" + included + "\"\n", "b = 2;\n", ""},
      // A name without its closing quote takes the rest of the file, which
      // libconfig then never reads.
      {"a = 0;\n@include \"" + included + "\nc = 3;\n", "b = 2;\n", ""},
      {"a =\n@include \"" + included + "\n\n\n", "b = 2;\n", "main:5: syntax error", kRefuses},
      // In an included file libconfig would read on in the file that includes
      // it, as in a string.
      {"@include \"" + included + "\"\nc = 3;\n", "b = 2;\n@include \"x",
       "main:1: cannot include " + included + ": it ends inside a string or a comment"},
      // A name's escapes, as libconfig reads them.
      {"@include \"" + dir.file("a\\\\b.conf") + "\"\n", "", ""},
      {"@include \"" + dir.file("a\\b.conf") + "\"\n", "", ""},
      // A NUL byte ends the run of the name that it is in, as libconfig keeps
      // the run as a C string.
      {"@include \"" + dir.file("a") + "\0zz\\\\b.conf\"\n"s, "", ""},
      // The token that libconfig's scanner takes.
      {"value = 4294967297e=0;\n", "", "main:1: value: 4294967297 does not fit in 32 bits", kCuts},
      {"value = 4294967296Lx = 1;\n", "", ""},
      {"value = 4294967296LLL = 1;\n", "", ""},
      {"a = 0x1FFFFFFFFg = 1;\n", "", "main:1: a: 0x1FFFFFFFF does not fit in 32 bits", kCuts},
      {"a = 00x100000000 = 2;\n", "", ""},
      {"a = 1.e5x = 4294967296;\n", "", "main:1: x: 4294967296 does not fit in 32 bits", kCuts},
      {"a = 1e10; b = .5; c = 5.; d = -.5e-3;\n", "", ""},
      {"a-4294967296 = 1; *b99999999999 = 2;\n", "", ""},
      {"a = [ 4294967295, -2147483648, 0xFFFFFFFF ];\n", "", ""},
      {"a = -2147483649;\n", "", "main:1: a: -2147483649 does not fit in 32 bits", kCuts},
      {"a = 1e;\n", "", "main:1: syntax error", kRefuses},
      {"a = -0x10;\n", "", "main:1: syntax error", kRefuses},
      {"s = \"4294967296\"; # 4294967296\n/* 4294967296 */ t = 1;\n", "", ""},
      {"@include \"" + included + "\"\nb = 4294967296;\n", "a = 1;\n",
       "main:2: b: 4294967296 does not fit in 32 bits", kCuts},
      // The first error in the text's order: a syntax error that libconfig
      // meets before the directive, not one that needs what follows it.
      {"a = 1;\nb = ;\n@include \"/nonexistent\"\n", "", "main:2: syntax error", kRefuses},
      {"x =\n@include \"/nonexistent\"\n", "",
       "main:2: cannot include /nonexistent: No such file or directory", kRefuses},
      {"@include \"" + included + "\"\n", "a = ;\n@include \"/nonexistent\"\n",
       "included:1: syntax error", kRefuses},
      {"@include \"" + included + "\"\nb = ;\n", "a = 1;\n@include \"/nonexistent\"\n",
       "included:2: cannot include /nonexistent: No such file or directory", kRefuses},
      {"b = ;\ns = \"a\0b\";\n"s, "", "main:1: syntax error", kRefuses},
      {"b = 1; c = ; s = \"a\0b\";\n"s, "", "main:1: syntax error", kRefuses},
      {"b = 1; s = \"a\0b\"; c = ;\n"s, "", "main:1: a string holds a NUL byte", kRefuses},
      // NUL bytes.
      {"a = 1;\ns = \"a\0b\";\n"s, "", "main:2: a string holds a NUL byte", kCuts},
      {"a = 1;\nb = 2; \0\n"s, "", "main:2: syntax error", kRefuses},
      {"a = 1; # \0\n"s, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(main, c.text);
    write_file(included, c.included);
    std::string text;
    ASSERT_EQ(read_regular_file(main, 4096, text).status, FileRead::Status::read);
    ConfigText config_text;
    libconfig::Config config;
    std::string error = include_files(main, text, 4096, config_text);
    if (!error.empty()) {
      if (std::string syntax = first_syntax_error(config_text); !syntax.empty()) error = syntax;
    }
    if (error.empty()) error = parse_config(config_text, config);
    if (error.empty()) error = check_integer_literals(config_text, config, {});
    std::string expected = c.error;
    if (expected.compare(0, 5, "main:") == 0) expected.replace(0, 4, main);
    if (expected.compare(0, 9, "included:") == 0) expected.replace(0, 8, included);
    EXPECT_EQ(error, expected);

    libconfig::Config judge;
    bool judge_accepts = true;
    try {
      judge.readFile(main.c_str());
    } catch (const libconfig::ParseException&) {
      judge_accepts = false;
    }
    EXPECT_EQ(judge_accepts, c.libconfig != kRefuses);
    if (judge_accepts && error.empty()) {
      EXPECT_EQ(describe(config.getRoot()), describe(judge.getRoot()));
    }
  }
}

// Both readers take the same floats: what libconfig writes for the largest
// float reads back, what lies beyond it does not.
TEST(ReadFloat, KeepsToTheRangeOfAFloat) {
  struct Case {
    const char* literal;
    std::string error;
  } cases[] = {
      {"3.40282346638529e+38", ""},        {"-3.40282346638529e+38", ""},
      {"3.4028236e38", "is out of range"}, {"1e400", "is out of range"},
      {"-1e39", "is out of range"},        {"1", "is not a float"},
  };
  for (const Case& c : cases) {
    libconfig::Config config;
    config.readString(std::string("x = ") + c.literal + ";");
    float value = 0;
    EXPECT_EQ(read_float(config.lookup("x"), value), c.error) << c.literal;
  }
}

}  // namespace
}  // namespace tolvo
