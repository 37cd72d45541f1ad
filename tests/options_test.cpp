// The options beyond "-s", run as a user runs them, on scratch trees.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/platform.h"
#include "tests/helpers.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";
const std::string kEncodingError =
    "No mapping for the Unicode character exists in the target multi-byte code page.";

std::string Path(const ScratchDir& scratch, const std::string& relative) {
  std::string path = scratch / relative;
  std::replace(path.begin(), path.end(), '/', platform::kSeparator);
  return path;
}

// Every file below dir with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> Snapshot(const std::string& dir) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(U8(dir)))
    if (entry.is_regular_file())
      files[U8String(entry.path())] = {ReadBytes(U8String(entry.path())), entry.last_write_time()};
  return files;
}

// A legacy page with what only PHP's own rules find: a tab after "<?",
// code right after it, tags inside strings and comments, a "?>" inside a
// string after "<?=".
const std::string kLegacyPage =
    "<html>\n"
    "<?if ($user):?>\n"
    "  <p><?=$user['name']?></p>\n"
    "<?endif?>\n"
    "<?\t$note = '<? not a tag ?>'; // nor <?= this\n"
    "?><b><?= '?>' ?></b>\r\n"
    "<?xml version=\"1.0\"?>\n";
const std::string kLegacyPageExact =
    "<html>\n"
    "<?php if ($user):?>\n"
    "  <p><?php echo $user['name']; ?></p>\n"
    "<?php endif?>\n"
    "<?php\t$note = '<? not a tag ?>'; // nor <?= this\n"
    "?><b><?php echo '?>'; ?></b>\r\n"
    "<?xml version=\"1.0\"?>\n";

TEST(Options, ExactRewritesTheTagsPhpFinds) {
  ScratchDir scratch;
  const std::string page = Path(scratch, "site/page.php");
  WriteBytes(page, kLegacyPage);
  const ToolRun run = RunTool({"--exact", scratch / "site"});
  EXPECT_EQ(run.Out, Banner() + Lines({page + "(5)"}));
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(ReadBytes(page), kBom + kLegacyPageExact);
  EXPECT_EQ(ReadBytes(page + ".bak"), kLegacyPage);
}

TEST(Options, CheckListsEachTagAndWritesNothing) {
  ScratchDir scratch;
  const std::string page = Path(scratch, "site/page.php");
  WriteBytes(page, kBom + kLegacyPage);
  WriteBytes(Path(scratch, "site/lib/clean.php"), "<?php echo 1; ?>\n");
  WriteBytes(Path(scratch, "site/notes.txt"), "<? not a script ?>");
  const auto before = Snapshot(scratch / "site");

  const ToolRun exact = RunTool({"--check", scratch / "site", "--exact"});
  // Lines count line feeds, columns bytes; the byte order mark is not counted.
  EXPECT_EQ(exact.Out, Lines({page + ":2:1: short open tag \"<?\"", page + ":3:6: echo shortcut \"<?=\"",
                              page + ":4:1: short open tag \"<?\"", page + ":5:1: short open tag \"<?\"",
                              page + ":6:6: echo shortcut \"<?=\""}));
  EXPECT_EQ(exact.Err, Lines({"5 tags to rewrite in 1 file (2 files checked)"}));
  EXPECT_EQ(exact.Status, 2);

  // The textual rules see other tags: some inside a string and a comment.
  const ToolRun textual = RunTool({"--check", page});
  EXPECT_EQ(textual.Out, Lines({page + ":3:6: echo shortcut \"<?=\"", page + ":5:13: short open tag \"<?\"",
                                page + ":5:38: echo shortcut \"<?=\"", page + ":6:6: echo shortcut \"<?=\""}));
  EXPECT_EQ(textual.Status, 2);
  const ToolRun none = RunTool({"--check", "-s", Path(scratch, "site/lib")});
  EXPECT_EQ(none.Out, "");
  EXPECT_EQ(none.Err, Lines({"0 tags to rewrite in 0 files (1 file checked)"}));
  EXPECT_EQ(none.Status, 0);
  EXPECT_EQ(Snapshot(scratch / "site"), before);

  // Once converted, nothing is left to find.
  ASSERT_EQ(RunTool({"--exact", scratch / "site"}).Status, 0);
  const ToolRun after = RunTool({"--check", "--exact", scratch / "site"});
  EXPECT_EQ(after.Out, "");
  EXPECT_EQ(after.Status, 0);
}

TEST(Options, CheckEndsWithStatusOneOnAnErrorOrABadArgument) {
  ScratchDir scratch;
  const std::string latin1 = scratch / "latin1.php";
  WriteBytes(latin1, "<? echo 'caf\xE9'; ?>");
  const ToolRun invalid = RunTool({"--check", latin1});
  EXPECT_EQ(invalid.Out, Lines({latin1 + ": error: not UTF-8; --keep-encoding reads it byte by byte"}));
  EXPECT_EQ(invalid.Err, Lines({"0 tags to rewrite in 0 files (0 files checked, 1 could not be)"}));
  EXPECT_EQ(invalid.Status, 1);

  const ToolRun bad = RunTool({"--check", scratch / "missing"});
  EXPECT_EQ(bad.Out, Lines({"Usage: Larkmend [option] {FileName or Directory}", " -s          Ignore Echo shortcut(<?=)"}));
  EXPECT_EQ(bad.Err, Lines({"Bad argument \"" + scratch / "missing" + "\": no such file or folder",
                            "\"larkspan --help\" lists every option."}));
  EXPECT_EQ(bad.Status, 1);
}

TEST(Options, KeepEncodingChangesOnlyTheTags) {
  ScratchDir scratch;
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      // Windows-1251: "Привет".
      {"cyrillic.php", {"--keep-encoding"}, "<? echo '\xCF\xF0\xE8\xE2\xE5\xF2'; ?>\n<?=$x?>\n",
       "<?php echo '\xCF\xF0\xE8\xE2\xE5\xF2'; ?>\n<?php echo $x; ?>\n"},
      // Shift_JIS "ソ" ends in 0x5C, a backslash to PHP: the quote after it
      // is escaped, and the "?>" that follows is inside the string.
      {"sjis.php", {"--keep-encoding", "--exact"}, "<?= '\x83\x5C' ?>'; ?>\n<p>\x83\x5C</p>\n",
       "<?php echo '\x83\x5C' ?>'; ?>\n<p>\x83\x5C</p>\n"},
      // A mark that is there stays, once.
      {"marked.php", {"--keep-encoding"}, kBom + "<? x ?>", kBom + "<?php x ?>"},
  };
  for (const Case& c : cases) {
    const std::string file = scratch / c.name;
    WriteBytes(file, c.before);
    std::vector<std::string> arguments = c.options;
    arguments.push_back(file);
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.Status, 0) << c.name << run.Err;
    EXPECT_EQ(ReadBytes(file), c.after) << c.name;
    EXPECT_EQ(ReadBytes(file + ".bak"), c.before) << c.name;
  }

  // UTF-16 and UTF-32 cannot be rewritten byte by byte.
  for (const std::string& wide : {std::string("\xFF\xFE<\0?\0 \0", 8), std::string("\0\0\xFE\xFF\0\0\0<", 8)}) {
    const std::string file = scratch / "wide.php";
    WriteBytes(file, wide);
    const ToolRun run = RunTool({"--keep-encoding", file});
    // Which script and why; the run goes on.
    EXPECT_EQ(run.Err, LeftLine(file, "it is UTF-16 or UTF-32, which no byte by byte rewrite can keep") + LeftCount(1) +
                           Lines({"Converted 0 of 0 scripts (0 tags); nothing to undo."}));
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(ReadBytes(file), wide);
    EXPECT_FALSE(fs::exists(U8(file + ".bak")));
  }
}

TEST(Options, ExtChoosesTheScripts) {
  ScratchDir scratch;
  for (const char* name : {"site/a.php", "site/b.INC", "site/c.phtml", "site/d.php5"}) WriteBytes(scratch / name, "<? ?>");
  const ToolRun run = RunTool({scratch / "site", "--ext=inc,phtml"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(ReadBytes(scratch / "site/a.php"), "<? ?>");
  EXPECT_EQ(ReadBytes(scratch / "site/b.INC"), kBom + "<?php ?>");
  EXPECT_EQ(ReadBytes(scratch / "site/c.phtml"), kBom + "<?php ?>");
  EXPECT_EQ(ReadBytes(scratch / "site/d.php5"), "<? ?>");

  // A malformed list is a bad argument: nothing is converted.
  WriteBytes(scratch / "site/b.INC", "<? ?>");
  EXPECT_EQ(RunTool({scratch / "site", "--ext=inc,"}).Out, Usage());
  EXPECT_EQ(ReadBytes(scratch / "site/b.INC"), "<? ?>");
}

TEST(Options, HelpAndVersionConvertNothing) {
  ScratchDir scratch;
  WriteBytes(scratch / "a.php", "<? ?>");
  const ToolRun version = RunTool({scratch / "a.php", "--version"});
  EXPECT_EQ(version.Out, Lines({BannerLine()}));
  EXPECT_EQ(version.Status, 0);

  // Our own synopsis; the usage text of old stays for a bad argument.
  const ToolRun help = RunTool({"--help", scratch / "a.php"});
  EXPECT_TRUE(help.Out.starts_with(Lines({"Usage: larkspan [options] PATH..."}))) << help.Out;
  EXPECT_EQ(help.Out.find("Larkmend"), std::string::npos) << help.Out;
  for (const char* option : {" -s ", "--exact", "--check", "--keep-encoding", "--ext=LIST", "--help", "--version",
                             "Exit status"})
    EXPECT_NE(help.Out.find(option), std::string::npos) << option;
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(ReadBytes(scratch / "a.php"), "<? ?>");
}

}  // namespace
