// Many paths in: "--", path lists, exclusions and standard input, run as a
// user runs them.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "platform/platform.h"
#include "tests/helpers.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";

std::string Absolute(const std::string& path) { return U8String(fs::absolute(U8(path)).lexically_normal()); }

// What the system says of a path that names nothing, as a report ends it.
std::string NotFoundText() {
#ifdef _WIN32
  // Its own text: Wine's is not Windows'.
  wchar_t* buffer = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = buffer ? buffer : L"";
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'.' || text.back() <= L' ')) text.pop_back();
  return U8String(fs::path(text)) + ".";
#else
  return "No such file or directory.";
#endif
}

// The same as a script left is named with it, without the period.
std::string NotFound() {
  const std::string text = NotFoundText();
  return text.substr(0, text.size() - 1);
}

TEST(Inputs, ConvertsEveryPathAfterTheEndOfOptionsInOrderAsOneRun) {
  ScratchDir scratch;
  const std::string a = scratch / "a.php";
  const std::string b = scratch / "folder/b.php";
  const std::string c = scratch / "folder/deeper/c.php";
  const std::string clean = scratch / "clean.php";
  for (const std::string& path : {a, b, c}) WriteBytes(path, "<? ?>");
  WriteBytes(clean, "<?php ?>");

  // The folder first, then the file before it: order as given, one banner.
  const ToolRun run = RunTool({"--", scratch / "folder", clean, a});
  std::string walked;
  for (const std::string& name : ListingOrder(scratch / "folder"))
    walked += name == "b.php" ? Lines({b + "(1)"}) : name == "deeper" ? Lines({c + "(1)"}) : "";
  EXPECT_EQ(run.Out, Banner() + walked + Lines({a + "(1)"}));
  EXPECT_EQ(run.Status, 0);
  for (const std::string& path : {a, b, c}) EXPECT_EQ(ReadBytes(path), kBom + "<?php ?>") << path;

  // Nothing left: one summary line for the whole run; options after "--"
  // are paths like any other.
  const ToolRun again = RunTool({"-s", "--", a, scratch / "folder"});
  EXPECT_EQ(again.Out, Banner() + Lines({"No files have been modified."}));
  const ToolRun option = RunTool({"--", a, "-s"});
  EXPECT_TRUE(option.Err.starts_with(
      LeftLine("-s", "Cannot open file \"" + Absolute("-s") + "\". " + NotFound()) + LeftCount(1)))
      << option.Err;
  EXPECT_EQ(option.Status, 1);
}

TEST(Inputs, NamesAListedPathThatIsNotThereAndConvertsTheOthers) {
  ScratchDir scratch;
  const std::string a = scratch / "a.php";
  const std::string later = scratch / "later.php";
  WriteBytes(a, "<? ?>");
  WriteBytes(later, "<? ?>");
  const std::string missing = scratch / "gone.txt";  // a missing path is an error whatever its extension
  const ToolRun run = RunTool({"--", a, missing, later});
  EXPECT_EQ(run.Out, Banner() + Lines({a + "(1)", later + "(1)"}));
  EXPECT_TRUE(run.Err.starts_with(LeftLine(missing, "Cannot open file \"" + Absolute(missing) + "\". " + NotFound()) +
                                  LeftCount(1)))
      << run.Err;
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(ReadBytes(later), kBom + "<?php ?>");
}

TEST(Inputs, ReadsPathListsSeparatedByNulOrLineEnds) {
  ScratchDir scratch;
  const std::string a = scratch / "a.php";
  const std::string b = scratch / "sub dir/b.PHP";
  const std::string notes = scratch / "notes.txt";
  struct Case {
    std::string name;
    std::string separator;
    bool fromInput;
  };
  const Case cases[] = {
      {"NUL", std::string(1, '\0'), false}, {"LF", "\n", false},  {"CR LF", "\r\n", false},
      {"NUL from standard input", std::string(1, '\0'), true},     {"CR LF from standard input", "\r\n", true},
  };
  for (const Case& c : cases) {
    for (const std::string& path : {a, b, notes}) WriteBytes(path, "<? ?>");
    // A listed file is filtered by its extension like any other; empty
    // entries are passed over; the last entry needs no separator.
    const std::string list = b + c.separator + notes + c.separator + c.separator + a;
    RunOptions options;
    std::vector<std::string> arguments;
    if (c.fromInput) {
      options.Input = list;
      arguments = {"--files-from=-"};
    } else {
      WriteBytes(scratch / "list", list);
      arguments = {"--files-from=" + scratch / "list"};
    }
    const ToolRun run = RunTool(arguments, options);
    EXPECT_EQ(run.Out, Banner() + Lines({b + "(1)", a + "(1)"})) << c.name;
    EXPECT_EQ(run.Status, 0) << c.name << run.Err;
    EXPECT_EQ(ReadBytes(notes), "<? ?>") << c.name;
  }

  // An empty list is a run over nothing.
  WriteBytes(scratch / "empty", "");
  const ToolRun empty = RunTool({"--files-from=" + scratch / "empty"});
  EXPECT_EQ(empty.Out, Banner() + Lines({"No files have been modified."}));
  EXPECT_EQ(empty.Status, 0);

  // A list that cannot be read is an error, not a bad argument: the run
  // ends before it begins.
  const ToolRun missing = RunTool({"--files-from=" + scratch / "no-list"});
  EXPECT_EQ(missing.Out, "");
  EXPECT_EQ(missing.Status, 1);
  EXPECT_NE(missing.Err.find("Exception "), std::string::npos);
}

TEST(Inputs, LeavesOutWhatTheExclusionsNameWithoutWalkingIntoIt) {
  ScratchDir scratch;
  const std::string site = scratch / "site";
  const std::vector<std::string> scripts = {"index.php",        "vendor/lib/a.php", "lib/vendor/b.php",
                                            "cache/c.php",      "cache.php",        "sub/cache/d.php",
                                            "gen/x/y/out.php",  "gen/keep.php",     "page.tpl.php",
                                            "admin/page.tpl.php"};
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> left;  // the scripts not converted
  };
  const Case cases[] = {
      // Anchored: only below the folder given.
      {{"/vendor"}, {"vendor/lib/a.php"}},
      // Unanchored: a name at any depth.
      {{"vendor"}, {"vendor/lib/a.php", "lib/vendor/b.php"}},
      // Folders only.
      {{"cache/"}, {"cache/c.php", "sub/cache/d.php"}},
      {{"**/x/**", "*.tpl.php"}, {"gen/x/y/out.php", "page.tpl.php", "admin/page.tpl.php"}},
      {{"admin/*.php", "/gen/"}, {"admin/page.tpl.php", "gen/x/y/out.php", "gen/keep.php"}},
  };
  for (const Case& c : cases) {
    for (const std::string& name : scripts) WriteBytes(site + platform::kSeparator + name, "<? ?>");
    std::vector<std::string> arguments;
    for (const std::string& pattern : c.patterns) arguments.push_back("--exclude=" + pattern);
    arguments.push_back(site);
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.Status, 0) << run.Err;
    for (const std::string& name : scripts) {
      const bool left = std::find(c.left.begin(), c.left.end(), name) != c.left.end();
      EXPECT_EQ(ReadBytes(scratch / ("site/" + name)), left ? "<? ?>" : kBom + "<?php ?>")
          << ::testing::PrintToString(c.patterns) << " " << name;
    }
    fs::remove_all(U8(site));
  }

  // Listed paths are matched as written, with their folders.
  WriteBytes(scratch / "vendor/x.php", "<? ?>");
  WriteBytes(scratch / "own.php", "<? ?>");
  const ToolRun listed = RunTool({"--exclude=vendor/", "--", scratch / "vendor/x.php", scratch / "own.php"});
  EXPECT_EQ(listed.Out, Banner() + Lines({scratch / "own.php(1)"}));
  EXPECT_EQ(ReadBytes(scratch / "vendor/x.php"), "<? ?>");
}

#ifndef _WIN32
TEST(Inputs, NeverListsAnExcludedFolder) {
  ScratchDir scratch;
  const std::string site = scratch / "site";
  WriteBytes(site + "/a.php", "<? ?>");
  // Reading this would wait forever, or end the run with an error.
  fs::create_directories(site + "/uploads/tmp");
  ASSERT_EQ(::mkfifo((site + "/uploads/tmp/pipe.php").c_str(), 0644), 0);
  const ToolRun run = RunTool({"--exclude=uploads/", site});
  EXPECT_EQ(run.Out, Banner() + Lines({site + "/a.php(1)"}));
  EXPECT_TRUE(run.Err.starts_with("Converted 1 of 1 script (1 tag);")) << run.Err;  // the summary alone
  EXPECT_EQ(run.Err.find('\n'), run.Err.size() - 1);
  EXPECT_EQ(run.Status, 0);
}
#endif

TEST(Inputs, ConvertsStandardInputToStandardOutput) {
  struct Case {
    std::vector<std::string> options;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {{}, "<? echo 1; ?>\n<?= $a ?>", kBom + "<?php echo 1; ?>\n<?php echo  $a ; ?>"},
      {{"-s", "--keep-encoding"}, "<?= $a ?><? caf\xE9 ?>", "<?= $a ?><?php caf\xE9 ?>"},
      {{"--exact"}, "<?if ($a):?>x<?endif?>", kBom + "<?php if ($a):?>x<?php endif?>"},
      // Nothing to rewrite: the bytes as they came, without a mark added.
      {{}, "<?php echo 1; ?>", "<?php echo 1; ?>"},
      {{}, "", ""},
      // Not a script by the name it is given: passed on as it is.
      {{"--stdin-name=notes.txt"}, "<? x ?>", "<? x ?>"},
  };
  for (const Case& c : cases) {
    RunOptions input;
    input.Input = c.in;
    std::vector<std::string> arguments = c.options;
    arguments.push_back("-");
    const ToolRun run = RunTool(arguments, input);
    EXPECT_EQ(run.Out, c.out) << ::testing::PrintToString(c.options);
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Status, 0);
  }

  RunOptions latin1;
  latin1.Input = "<? caf\xE9 ?>";
  const ToolRun invalid = RunTool({"-"}, latin1);
  EXPECT_EQ(invalid.Out, "");
  EXPECT_EQ(invalid.Err, ErrorReport("EEncodingError",
                                     "No mapping for the Unicode character exists in the target multi-byte code page."));
  EXPECT_EQ(invalid.Status, 1);
}

TEST(Inputs, ChecksStandardInputUnderTheNameGiven) {
  RunOptions input;
  input.Input = "<p>\n<?= $a ?></p>";
  const ToolRun named = RunTool({"--check", "--exact", "--stdin-name=views/page.php", "-"}, input);
  EXPECT_EQ(named.Out, Lines({"views/page.php:2:1: echo shortcut \"<?=\""}));
  EXPECT_EQ(named.Status, 2);
  const ToolRun unnamed = RunTool({"--check", "-"}, input);
  EXPECT_EQ(unnamed.Out, Lines({"-:2:1: echo shortcut \"<?=\""}));
  const ToolRun other = RunTool({"--check", "--stdin-name=page.js", "-"}, input);
  EXPECT_EQ(other.Out, "");
  EXPECT_EQ(other.Status, 0);
}

}  // namespace
