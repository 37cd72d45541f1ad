/*
 * Checks what ReadArguments makes of a list of arguments, by comparing the fields of the
 * CommandLine it returns. Most tests run a table: a row gives the arguments and the result
 * expected, and the loop prints the arguments when a row fails. The paths lie in a scratch folder
 * and are really created where a row needs them, because whether a path exists changes the result.
 * Wrong arguments are reported through BadArgument while the other fields are still filled in, so
 * many rows check both.
 */
#include <gtest/gtest.h>

#include "app/run.h"
#include "tests/helpers.h"

namespace {

TEST(ReadArguments, TakesTheOptionAndTheLastExistingPath) {
  CommandLine line;
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  const std::string dir = scratch / "site";
  WriteBytes(file, "<? ?>");
  fs::create_directories(U8(dir));
  // Never created, so naming it is an error. Alone it leaves the target empty; after dir it leaves
  // dir as the target, since a bad argument does not undo a good one.
  const std::string missing = scratch / "missing";
  const std::string pattern = scratch / "*.php";

  struct Case {
    std::vector<std::string> arguments;
    std::string target;
    bool echo;
    bool bad;
  };
  // The last existing path wins: {file, dir} gives dir and {dir, file} gives file. "-s" turns echo
  // conversion off from either side of the path, while "-S" and "/s" are refused and leave it on.
  const Case cases[] = {
      {{}, "", true, false},
      {{"-s"}, "", false, false},
      {{file}, file, true, false},
      {{"-s", dir}, dir, false, false},
      {{dir, "-s"}, dir, false, false},
      {{file, dir}, dir, true, false},
      {{dir, file}, file, true, false},
      {{missing}, "", true, true},
      {{dir, missing}, dir, true, true},
      {{"-S", dir}, dir, true, true},
      {{"/s", dir}, dir, true, true},
      {{"-x", dir}, dir, true, true},
      {{dir, pattern}, dir, true, true},
  };
  for (const Case& c : cases) {
    line = ReadArguments(c.arguments);
    const std::string where = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(line.TargetPath, c.target) << where;
    EXPECT_EQ(line.Settings.ConvertEcho, c.echo) << where;
    EXPECT_EQ(line.BadArgument, c.bad) << where;
  }
}

TEST(ReadArguments, TakesTheOptionsAnywhereAndRefusesMalformedLists) {
  CommandLine line;
  ScratchDir scratch;
  const std::string dir = scratch / "site";
  fs::create_directories(U8(dir));
  using Extensions = std::vector<std::string>;
  const Extensions defaults = {".php", ".php3"};

  // Rows are filled in by position, so the order of these fields must match the order of the
  // values below.
  struct Case {
    std::vector<std::string> arguments;
    TagRules rules;
    TextEncoding encoding;
    RunMode mode;
    Extensions extensions;
    Request request;
    bool bad;
  };
  // Extensions come back in lower case with a dot in front: "inc,PHTML,php" gives .inc, .phtml,
  // .php. A second --ext replaces the first instead of adding to it, so only .php5 is left. With
  // --help before --version the request stays Help, and the unknown "-x" still marks the list as
  // bad.
  const Case cases[] = {
      {{dir, "--exact"}, TagRules::Php, TextEncoding::Utf8WithMark, RunMode::Rewrite, defaults, Request::Convert, false},
      {{"--check", "--keep-encoding", dir, "-s"}, TagRules::Textual, TextEncoding::AsItIs, RunMode::Check, defaults,
       Request::Convert, false},
      {{"--ext=inc,PHTML,php", dir}, TagRules::Textual, TextEncoding::Utf8WithMark, RunMode::Rewrite,
       {".inc", ".phtml", ".php"}, Request::Convert, false},
      {{"--ext=inc", "--ext=php5", dir}, TagRules::Textual, TextEncoding::Utf8WithMark, RunMode::Rewrite,
       {".php5"}, Request::Convert, false},
      {{"--help", "--version", "-x"}, TagRules::Textual, TextEncoding::Utf8WithMark, RunMode::Rewrite, defaults,
       Request::Help, true},
      {{"--version"}, TagRules::Textual, TextEncoding::Utf8WithMark, RunMode::Rewrite, defaults, Request::Version,
       false},
  };
  for (const Case& c : cases) {
    line = ReadArguments(c.arguments);
    const std::string where = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(line.Settings.Rules, c.rules) << where;
    EXPECT_EQ(line.Settings.Encoding, c.encoding) << where;
    EXPECT_EQ(line.Settings.Mode, c.mode) << where;
    EXPECT_EQ(line.Settings.Extensions, c.extensions) << where;
    EXPECT_EQ(line.Requested, c.request) << where;
    EXPECT_EQ(line.BadArgument, c.bad) << where;
  }

  // Matched exactly, as "-s" is; a list must name extensions, without dots.
  for (const char* bad : {"--EXACT", "--exact=1", "-exact", "--ext", "--ext=", "--ext=php,", "--ext=,php",
                          "--ext=.php", "--ext=php inc", "--ext=a/b", "--ext=*"}) {
    // The folder stands after the bad option, so the target shows that reading goes on past the
    // error.
    line = ReadArguments({bad, dir});
    EXPECT_TRUE(line.BadArgument) << bad;
    EXPECT_EQ(line.TargetPath, dir) << bad;
  }
}

TEST(ReadArguments, TakesTheOptionsOfListsReportsAndBackups) {
  CommandLine line;
  ScratchDir scratch;
  const std::string dir = scratch / "site";
  const std::string file = scratch / "a.php";
  fs::create_directories(U8(dir));
  WriteBytes(file, "");

  // "--" makes every later argument a path, all of them kept in order,
  // the paths given before it too.
  line = ReadArguments({file, "--exact", "--", dir, "-s", file});
  EXPECT_TRUE(line.PathList);
  EXPECT_FALSE(line.BadArgument);
  // An ASSERT, because the lines below index into Paths and must not run on a shorter list.
  ASSERT_EQ(line.Paths.size(), 4u);
  EXPECT_EQ(line.Paths[0].Path, file);
  EXPECT_FALSE(line.Paths[0].Listed);
  EXPECT_EQ(line.Paths[2].Path, "-s");
  EXPECT_TRUE(line.Paths[2].Listed);
  EXPECT_TRUE(line.Settings.ConvertEcho);
  EXPECT_EQ(line.Settings.Rules, TagRules::Php);

  // With an option of the tool's own every path given counts, in order.
  line = ReadArguments({file, dir, "--jobs=3", "--format=json", "--check", "--backup-dir=" + scratch / "bak"});
  ASSERT_EQ(line.Paths.size(), 2u);
  EXPECT_EQ(line.Paths[0].Path, file);
  EXPECT_EQ(line.Paths[1].Path, dir);
  EXPECT_TRUE(line.OwnArguments);
  EXPECT_TRUE(line.LeftOutPaths.empty());
  EXPECT_EQ(line.Settings.Jobs, 3u);
  EXPECT_EQ(line.Settings.Format, "json");
  EXPECT_EQ(line.Settings.Backup, BackupPlace::InFolder);
  EXPECT_FALSE(line.BadArgument) << ::testing::PrintToString(line.BadArgumentTexts);
  line = ReadArguments({dir});
  // Without --jobs only a range is checked, not one number. The 3 of the call before must not
  // matter either, as line is assigned anew.
  EXPECT_GE(line.Settings.Jobs, 1u);
  EXPECT_LE(line.Settings.Jobs, 16u);

  // Each row has either a value that is refused by itself, such as 0 or 257 jobs, or options and
  // paths that do not go together.
  const std::vector<std::string> bad[] = {
      {"--jobs=0", dir},
      {"--jobs=x", dir},
      {"--jobs=", dir},
      {"--jobs=257", dir},
      {"--format=xml", "--check", dir},
      {"--format=json", dir},  // only a check has a format
      {"--check", "--diff", dir},
      {"--restore", "--check", dir},
      {"--force", dir},
      {"--no-backup", "--backup-dir=" + scratch / "bak", dir},
      {"--no-backup", "--restore", dir},
      {"--backup-dir=" + dir + "/bak", dir},  // inside the tree converted
      {"--backup-dir=" + dir, dir},
      {"--backup-dir=", dir},
      {"--exclude=", dir},
      {"--exclude=[a", dir},
      {"--exclude=!x", dir},
      {"--stdin-name=", "-"},
      {"--", "-", "-"},
      {"--", "-", dir},  // a script from standard input is converted alone
      {"--restore", "-"},
      {"--files-from=", dir},
  };
  for (const auto& arguments : bad) {
    line = ReadArguments(arguments);
    EXPECT_TRUE(line.BadArgument) << ::testing::PrintToString(arguments);
    // A refusal must also come with at least one text.
    EXPECT_FALSE(line.BadArgumentTexts.empty());
  }
  // Close neighbours of the refused rows, to show that the rules are no wider than needed: "-"
  // beside a folder is accepted under --check, and "-" alone is accepted too.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--check", "-", dir}, {"--diff", "--exclude=vendor/", "--exclude=*.tpl.php", dir}, {"-"}}) {
    line = ReadArguments(arguments);
    EXPECT_FALSE(line.BadArgument) << ::testing::PrintToString(arguments) << ::testing::PrintToString(line.BadArgumentTexts);
  }
}

}  // namespace
