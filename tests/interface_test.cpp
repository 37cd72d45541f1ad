// What the program says against what it does: the paths a run takes, the
// bad arguments it names, and what it tells when it stops or ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "platform/platform.h"
#include "tests/helpers.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";
// The line that closes standard error in every bad-argument run tested here. Where a command line
// has no particular cause to report, it is the whole of standard error.
const std::string kHelpPointer = Lines({"\"larkspan --help\" lists every option."});

// The tests write paths with "/", while the program's output is compared with the platform's form.
// Where the separator is "/" already, the replacement changes nothing.
std::string Native(std::string path) {
  std::replace(path.begin(), path.end(), '/', platform::kSeparator);
  return path;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Two folders with a script each that has a tag to rewrite.
struct TwoFolders {
  // Declared before the paths because their initializers use it: members are initialized in
  // declaration order. It also makes the struct uncopyable, so two objects can't both remove the
  // folder.
  ScratchDir scratch;
  std::string a = scratch / "a";
  std::string b = scratch / "b";
  std::string x = Native(scratch / "a/x.php");
  std::string y = Native(scratch / "b/y.php");
  TwoFolders() {
    WriteBytes(x, "<? echo 1; ?>");
    WriteBytes(y, "<? echo 2; ?>");
  }
  // Compares with the original bytes, so it reports any change and not that the rewrite is right.
  // The script must be x or y exactly as stored: a path other than x is compared with y's text,
  // "<? echo 2; ?>".
  bool Converted(const std::string& script) const { return ReadBytes(script) != "<? echo " + std::string(script == x ? "1" : "2") + "; ?>"; }
};

// The rows with no option or just "-s" expect b alone to be handled and a to be named on standard
// error. Every row with a "--" option expects both folders to be handled.
TEST(Paths, EveryPathCountsWithAnOptionOfOurOwnAndTheLastOneWithout) {
  struct Case {
    std::vector<std::string> options;  // before "a" and "b"
    // Also tells the kinds of run apart below: the rows that expect 2 are those with --check or
    // --diff.
    int status;
    bool first;  // a/x.php shown or converted
    bool leftOut;  // "a" named as left out
  };
  const Case cases[] = {
      {{}, 0, false, true},
      {{"-s"}, 0, false, true},
      {{"--exact"}, 0, true, false},
      {{"--no-backup"}, 0, true, false},
      {{"--keep-encoding", "-s"}, 0, true, false},
      {{"--check"}, 2, true, false},
      {{"--check", "--exact", "--format=github"}, 2, true, false},
      {{"--diff"}, 2, true, false},
      {{"--jobs=1"}, 0, true, false},
  };
  for (const Case& c : cases) {
    // A fresh tree for each row, since a conversion rewrites the scripts and would leave the next
    // row nothing to find.
    TwoFolders tree;
    std::vector<std::string> arguments = c.options;
    arguments.push_back(tree.a);
    arguments.push_back(tree.b);
    const ToolRun run = RunTool(arguments);
    const std::string where = ::testing::PrintToString(c.options);
    EXPECT_EQ(run.Status, c.status) << where << run.Err;
    // Runs that list or show tags are judged by their output alone. The state of the files is
    // compared only for converting runs, where x must have changed exactly when the row says so.
    const bool lists = c.status == 2;
    EXPECT_EQ(Has(run.Out, "x.php"), c.first) << where << run.Out;
    EXPECT_TRUE(Has(run.Out, "y.php")) << where << run.Out;
    if (!lists) {
      EXPECT_EQ(tree.Converted(tree.x), c.first) << where;
      EXPECT_TRUE(tree.Converted(tree.y)) << where;
    }
    EXPECT_EQ(Has(run.Err, "Left out \"" + tree.a + "\""), c.leftOut) << where << run.Err;
  }

  // A restore takes back every path given too.
  TwoFolders tree;
  // The restore below needs a finished conversion to take back, so a failure here ends the test
  // instead of letting unconverted files pass for restored ones.
  ASSERT_EQ(RunTool({"--exact", tree.a, tree.b}).Status, 0);
  const ToolRun restore = RunTool({"--restore", "--exact", tree.a, tree.b});
  EXPECT_EQ(restore.Status, 0) << restore.Err;
  EXPECT_FALSE(tree.Converted(tree.x));
  EXPECT_FALSE(tree.Converted(tree.y));
}

// One folder serves all rows, because no run here may change it: the loop checks after every run
// that the script has its old bytes and no backup has appeared.
TEST(BadArguments, EachIsNamedWithItsCause) {
  ScratchDir scratch;
  const std::string site = scratch / "site";
  const std::string file = Native(site + "/a.php");
  WriteBytes(file, "<? echo 1; ?>");
  // Only a name: nothing is created there, so it stands for a path that does not exist.
  const std::string missing = scratch / "missing";

  struct Case {
    std::vector<std::string> arguments;
    // Each is the beginning of a line and may stop short of its end, as "it lies in" does. Their
    // order is the order in which the program must report them.
    std::vector<std::string> causes;  // on standard error, each in a line of its own
    // What counts is whether a "--" option stands anywhere on the command line, not which argument
    // is bad: "-S" with a file gives 0, but "-S" with "--exact" and the file gives 1.
    int status;
  };
  const Case cases[] = {
      // A command line of "-s" and paths alone: status 0, as it always was.
      {{}, {}, 0},
      {{"-s"}, {}, 0},
      {{"-S", file}, {"Bad argument \"-S\": no such option; options are case-sensitive: -s"}, 0},
      {{"-x", file}, {"Bad argument \"-x\": no such option"}, 0},
      {{missing}, {"Bad argument \"" + missing + "\": no such file or folder"}, 0},
      {{file, missing, "-S"},
       {"Bad argument \"" + missing + "\": no such file or folder", "Bad argument \"-S\": no such option"}, 0},
      // With an option of the tool's own: status 1.
      {{"--bogus", file}, {"Bad argument \"--bogus\": no such option"}, 1},
      {{"--chek", file}, {"Bad argument \"--chek\": no such option"}, 1},
      {{"--EXACT", file}, {"Bad argument \"--EXACT\": no such option; options are case-sensitive: --exact"}, 1},
      {{"-S", "--exact", file}, {"Bad argument \"-S\": no such option; options are case-sensitive: -s"}, 1},
      {{"--exact=1", file}, {"Bad argument \"--exact=1\": --exact takes no value"}, 1},
      {{"--ext", file}, {"Bad argument \"--ext\": --ext needs a value"}, 1},
      {{"--exact", missing}, {"Bad argument \"" + missing + "\": no such file or folder"}, 1},
      {{"--check", missing}, {"Bad argument \"" + missing + "\": no such file or folder"}, 1},
      {{"--exclude=./local", site}, {"Bad argument \"--exclude=./local\": a pattern matches paths below the folder"}, 1},
      {{"--format=json", site}, {"Bad argument \"--format\": only a check has a format; it needs --check"}, 1},
      {{"--force", site}, {"Bad argument \"--force\": only a restore is forced; it needs --restore"}, 1},
      {{"--backup-dir=" + site + "/bak", site}, {"Bad argument \"--backup-dir=" + site + "/bak\": it lies in"}, 1},
      {{"--jobs=0", site}, {"Bad argument \"--jobs=0\": a number of threads from 1 to 256"}, 1},
      {{"--check"}, {"Bad arguments: no file or folder given"}, 1},
      {{"--exact", "-s"}, {"Bad arguments: no file or folder given"}, 1},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool(c.arguments);
    const std::string where = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(run.Status, c.status) << where;
    // The usage as it always was, then the causes and where the options are.
    EXPECT_TRUE(run.Out.ends_with(Usage().substr(Banner().size()))) << where << run.Out;
    EXPECT_TRUE(run.Err.ends_with(kHelpPointer)) << where << run.Err;
    // Where the search for the next cause begins. Moving it past each match enforces the order:
    // for a missing path followed by "-S", the line about "-S" counts only if it comes after the
    // one about the path.
    size_t at = 0;
    for (const std::string& cause : c.causes) {
      const size_t found = run.Err.find(cause, at);
      // Stops the test here, since adding the cause's length to npos would wrap round and give the
      // next search a meaningless start.
      ASSERT_NE(found, std::string::npos) << where << ": " << cause << "\n" << run.Err;
      // A cause must open a line: it stands at the very start of the text or directly after a line
      // end.
      EXPECT_TRUE(found == 0 || run.Err.substr(0, found).ends_with(platform::kLineEnd)) << where;
      at = found + cause.size();
    }
    if (c.causes.empty()) {
      EXPECT_EQ(run.Err, kHelpPointer) << where;
    }
    // One bad argument stops the whole run, so even a good file given beside it, as in the row
    // with file, missing and "-S", stays as it was.
    EXPECT_EQ(ReadBytes(file), "<? echo 1; ?>") << where;
    EXPECT_FALSE(fs::exists(U8(file + ".bak"))) << where;
  }
}

// Splits a command of plain words, as the notes show one, into arguments.
std::vector<std::string> Words(const std::string& command) {
  // Splits at single spaces and knows no quoting, so a path with a space would fall apart, and two
  // spaces in a row would give an empty word. "larkspan --restore x" gives "larkspan", "--restore"
  // and "x".
  std::vector<std::string> words;
  for (size_t at = 0; at < command.size();) {
    size_t end = command.find(' ', at);
    if (end == std::string::npos) end = command.size();
    words.push_back(command.substr(at, end - at));
    // After the last word this is one past the size, which ends the loop.
    at = end + 1;
  }
  return words;
}

// A script in another encoding is named with the option that converts it,
// the run converts the rest, and its summary's undo puts them back.
TEST(EncodingLeft, NamesTheScriptAndTheOptionAndConvertsTheRest) {
  struct Case {
    std::vector<std::string> options;  // before the paths
    bool undoes;                       // the summary ends with a command that undoes the run
  };
  const Case cases[] = {{{"--"}, true}, {{"-s", "--exact", "--"}, true}, {{"--no-backup", "--"}, false}};
  for (const Case& c : cases) {
    ScratchDir scratch;
    const std::string one = scratch / "1.php", two = scratch / "2.php", latin1 = scratch / "latin1.php",
                      three = scratch / "3.php";
    for (const std::string& script : {one, two, three}) WriteBytes(script, "<? echo 1; ?>");
    // The byte E9 followed by a quote is not valid UTF-8, as E9 would have to begin a three-byte
    // sequence. That makes this the script the run leaves.
    WriteBytes(latin1, "<? echo 'caf\xE9'; ?>");
    std::vector<std::string> arguments = c.options;
    // The unconvertible script stands before three, so a rewritten three shows that the run went
    // on after the failure.
    arguments.insert(arguments.end(), {one, two, latin1, three});
    const ToolRun run = RunTool(arguments);
    const std::string where = ::testing::PrintToString(c.options);
    // One script left is enough for status 1, although the other three are converted.
    EXPECT_EQ(run.Status, 1) << where;
    ASSERT_TRUE(run.Err.starts_with(LeftLine(latin1, "it is not UTF-8; --keep-encoding converts a script in any "
                                                     "other encoding byte by byte, with no byte order mark") +
                                    LeftCount(1)))
        << where << run.Err;
    EXPECT_NE(ReadBytes(three), "<? echo 1; ?>");
    if (!c.undoes) continue;
    // The command shown puts every script back.
    const std::string last = run.Err.substr(run.Err.rfind('\n', run.Err.size() - 2) + 1);
    // The summary's wording comes before the command on the same line, so the command is cut out
    // from its first word to the end.
    std::string command = last.substr(last.find("larkspan --restore"));
    // Takes off the platform's line end, which would otherwise stick to the last path.
    command = command.substr(0, command.size() - platform::kLineEnd.size());
    std::vector<std::string> words = Words(command);
    // RunTool starts the program itself and takes only its arguments, so the program's name has to
    // go.
    words.erase(words.begin());
    const ToolRun undo = RunTool(words);
    EXPECT_EQ(undo.Status, 0) << where << command << undo.Out << undo.Err;
    for (const std::string& script : {one, two, three}) {
      EXPECT_EQ(ReadBytes(script), "<? echo 1; ?>") << where;
      // A restore uses up the backups: it must leave none beside the scripts.
      EXPECT_FALSE(fs::exists(U8(script + ".bak"))) << where;
    }
  }

  // Run on the one script, as a command line of "-s" and paths alone.
  ScratchDir scratch;
  WriteBytes(scratch / "latin1.php", "<? echo 'caf\xE9'; ?>");
  const ToolRun alone = RunTool({"-s", scratch / "latin1.php"});
  // Unlike a bad argument on such a command line, which ends with 0, a script left unconverted
  // gives 1 even without a "--" option.
  EXPECT_EQ(alone.Status, 1);
  EXPECT_EQ(alone.Out, Banner() + Lines({"No files have been modified."}));
  EXPECT_TRUE(alone.Err.ends_with(LeftCount(1))) << alone.Err;
}

TEST(NonScripts, ANamedFileThatIsNoScriptIsReported) {
  ScratchDir scratch;
  const std::string inc = scratch / "file.inc", page = scratch / "a.php", notes = scratch / "notes.txt";
  WriteBytes(inc, "<? echo 1; ?>");
  WriteBytes(page, "<?php echo 1; ?>");
  WriteBytes(notes, "<? x");
  WriteBytes(scratch / "list", inc + "\n" + page + "\n");
  // Begins with the quote that closes the path, so the loop below puts the opening quote and the
  // path before it to form the whole line.
  const std::string kept = "\": left alone: no script by its extension (.php, .php3; --ext=LIST names others)";
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {{inc}, {inc}},
      {{"--check", inc}, {inc}},
      {{"--diff", inc, page}, {inc}},
      {{"--files-from=" + scratch / "list"}, {inc}},
      {{"--", notes, inc}, {notes, inc}},
      {{"--ext=inc", inc}, {}},
      {{scratch.Path()}, {}},  // found in a folder: no script, no word
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool(c.arguments);
    const std::string where = ::testing::PrintToString(c.arguments);
    for (const std::string& path : c.reported) EXPECT_TRUE(Has(run.Err, Lines({"\"" + path + kept}))) << where << run.Err;
    // Catches reports nobody asked for: the folder row walks over file.inc and notes.txt as well,
    // and neither may be mentioned because neither was named.
    EXPECT_EQ(Has(run.Err, "left alone"), !c.reported.empty()) << where << run.Err;
  }
  EXPECT_EQ(ReadBytes(notes), "<? x");
}

TEST(EndOfConversion, OneSummaryLineWithAnOptionOfOurOwnAndThePhpNote) {
  const std::string agrees = "<? echo 1; ?>";
  // With "-s" the echo tag stays, so this script counts one tag instead of two and the total falls
  // from 3 to 2. With --exact the total is 3 again but from other tags, as PHP takes the "<? x"
  // inside the quotes for plain text.
  const std::string differs = "<?echo 2?> <?= '<? x' ?>";  // PHP sees a tag textual rules pass over
  struct Case {
    std::vector<std::string> options;
    // A closing "@" stands for the folder's path, which is known only once the scratch folder
    // exists.
    std::string summary;  // the start of the line; empty: none
    bool note;
  };
  const Case cases[] = {
      {{}, "", false},
      {{"-s"}, "", false},
      {{"--jobs=1"}, "Converted 2 of 3 scripts (3 tags); backups beside each as .bak; undo: larkspan --restore @", true},
      {{"-s", "--keep-encoding"},
       "Converted 2 of 3 scripts (2 tags); backups beside each as .bak; undo: larkspan --restore -s --keep-encoding @",
       true},
      {{"--exact"}, "Converted 2 of 3 scripts (3 tags); backups beside each as .bak; undo: larkspan --restore --exact @",
       false},
      {{"--no-backup"}, "Converted 2 of 3 scripts (3 tags); no backups (--no-backup): only version control can undo it.",
       true},
  };
  for (const Case& c : cases) {
    ScratchDir scratch;
    const std::string site = scratch / "site";
    WriteBytes(Native(site + "/a.php"), agrees);
    WriteBytes(Native(site + "/b.php"), differs);
    // Has nothing to rewrite, so it is counted among the scripts but not among the converted: "2
    // of 3".
    WriteBytes(Native(site + "/c.php"), "<?php ?>");
    std::vector<std::string> arguments = c.options;
    arguments.push_back(site);
    const ToolRun run = RunTool(arguments);
    const std::string where = ::testing::PrintToString(c.options);
    EXPECT_EQ(run.Status, 0) << where << run.Err;
    if (c.summary.empty()) {
      // What a command line of "-s" and paths alone always printed.
      EXPECT_EQ(run.Err, "") << where;
      continue;
    }
    std::string summary = c.summary;
    if (summary.ends_with("@")) summary = summary.substr(0, summary.size() - 1) + site;
    const std::string note = "In 1 script PHP (short_open_tag=On) finds other tags than the textual rules rewrote; "
                             "--exact finds them as PHP does.";
    // Compares all of standard error, so an extra line fails the test as much as a missing one.
    // The note, where there is one, follows the summary and does not change the status of 0.
    EXPECT_EQ(run.Err, c.note ? Lines({summary, note}) : Lines({summary})) << where;
  }

  // Nothing to convert.
  ScratchDir scratch;
  WriteBytes(scratch / "a.php", "<?php ?>");
  EXPECT_EQ(RunTool({"--exact", scratch.Path()}).Err, Lines({"Converted 0 of 1 script (0 tags); nothing to undo."}));
}

#ifndef _WIN32
// Runs a shell command and returns its standard output. The exit status is dropped, and a command
// that cannot be started gives an empty string, just like one that prints nothing.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    // Appends exactly the bytes read, so a short read or a NUL does no harm. A count of 0, at the
    // end or on an error, ends the loop.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// "#!" stays first: no byte order mark in front of it, in a rewrite, a diff
// and the restore that compares them.
TEST(EndOfConversion, AScriptStartingWithHashBangStillRuns) {
  if (Output("command -v php").empty()) GTEST_SKIP() << "no php";
  ScratchDir scratch;
  const std::string tool = scratch / "tool.php";
  // The doubled backslash leaves "\n" for PHP to turn into a line feed. PHP drops the one line end
  // directly after "?>", so the script prints "hi" and a single line feed.
  const std::string before = "#!/usr/bin/env php\n<? echo 'hi', \"\\n\"; ?>\n";
  WriteBytes(tool, before);
  // The script is run by its own path further down, which needs the execute bit. That run comes
  // after the conversion, so the rewrite has to keep the bit too.
  fs::permissions(U8(tool), fs::perms::owner_all);

  // Has to come before the conversion, while there is still a short tag for the diff to show.
  const ToolRun diff = RunTool({"--diff", tool});
  EXPECT_EQ(diff.Out.find("\xEF\xBB\xBF"), std::string::npos) << diff.Out;
  const ToolRun run = RunTool({tool});
  ASSERT_EQ(run.Status, 0);
  EXPECT_EQ(ReadBytes(tool), "#!/usr/bin/env php\n<?php echo 'hi', \"\\n\"; ?>\n");
  EXPECT_EQ(Output("php " + tool), "hi\n");
  // Here the system itself picks the interpreter, which it does only if "#!" are the first two
  // bytes of the file. The run through php above does not depend on that.
  EXPECT_EQ(Output(tool), "hi\n");
  const ToolRun restore = RunTool({"--restore", tool});
  EXPECT_EQ(restore.Status, 0) << restore.Out;
  EXPECT_EQ(ReadBytes(tool), before);
}
#endif

}  // namespace
