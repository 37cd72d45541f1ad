// A migration as a site owner runs it, end to end: one row for each way a
// run must end, on trees of several thousand scripts where it matters (a
// reader of the report that quits, a stop), and what must hold afterwards.

#include <gtest/gtest.h>

#include <functional>

#ifndef _WIN32
#include <signal.h>
#endif

#include "platform/platform.h"
#include "tests/helpers.h"

namespace {

// The UTF-8 byte order mark. The rows without --keep-encoding expect it in front of a converted
// script, those with the option expect the text alone.
const std::string kBom = "\xEF\xBB\xBF";
// The rows' expected lines spell this number out ("Converted 3000 of 3000 scripts (3000 tags)"),
// so a change here needs the same change there.
constexpr int kManyScripts = 3000;

// One short tag for each script, so the tags counted equal the scripts counted. The number makes
// every text different, so a script that received another's text would be noticed.
std::string Script(int i) { return "<? echo " + std::to_string(i) + "; ?>\n<p>text</p>\n"; }
std::string Converted(int i) { return "<?php echo " + std::to_string(i) + "; ?>\n<p>text</p>\n"; }
// Twenty folders of 150 scripts each: script 7 is site/d7/s7.php and script 27 is site/d7/s27.php.
// Some rows name d7/s7.php outright and rely on this layout.
std::string ScriptPath(const ScratchDir& scratch, int i) {
  return scratch / ("site/d" + std::to_string(i % 20) + "/s" + std::to_string(i) + ".php");
}

void ManyScripts(const ScratchDir& scratch) {
  for (int i = 0; i < kManyScripts; ++i) WriteBytes(ScriptPath(scratch, i), Script(i));
}

// How many scripts of ManyScripts hold their new text (marked or not); each
// must hold its old or its new text, nothing else.
int ConvertedScripts(const ScratchDir& scratch) {
  int converted = 0;
  for (int i = 0; i < kManyScripts; ++i) {
    const std::string bytes = ReadBytes(ScriptPath(scratch, i));
    // Both forms count, since the rows that call this convert with and without --keep-encoding.
    const bool now = bytes == Converted(i) || bytes == kBom + Converted(i);
    // A script cut short or half rewritten matches neither text and fails here by its path; the
    // loop still goes on to count the rest.
    EXPECT_TRUE(now || bytes == Script(i)) << ScriptPath(scratch, i);
    converted += now;
  }
  return converted;
}

// The words of a command as the run's notes show one ("larkspan" left out):
// the scratch paths hold no blanks, so none is quoted.
std::vector<std::string> Words(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  // The 9 is the length of "larkspan " with its blank, so "larkspan --restore /tmp/a" gives
  // "--restore" and "/tmp/a". The command must hold that word, since the cut is reckoned from
  // where it was found.
  for (char c : command.substr(command.find("larkspan ") + 9)) {
    if (c == ' ') {
      words.push_back(std::move(word));
      // A string moved from holds an unspecified value, so it is emptied before the next word is
      // gathered.
      word.clear();
    } else {
      word += c;
    }
  }
  // No blank follows the last word, so the loop has not stored it.
  words.push_back(word);
  return words;
}

// The rest of the line of text that starts with start.
std::string LineAfter(const std::string& text, const std::string& start) {
  const size_t at = text.find(start);
  if (at == std::string::npos) return {};
  const size_t end = text.find('\n', at);
  // Without a line feed end is npos; the length is then larger than what is left, and substr stops
  // at the end of the text.
  std::string line = text.substr(at + start.size(), end - at - start.size());
  // With CRLF line ends the carriage return would otherwise stay on the last word of a command
  // that Words takes apart.
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

enum class How {
  Plain,
  ThroughHead,  // | head -3, the pipe's status that of larkspan
  Interrupted,  // SIGINT once a script is reported
  Terminated,   // SIGTERM likewise
};

// One way a run must end, as data: EndsAsItMust builds the tree with Make, runs the tool with
// Arguments in the way Run says, compares Status and Err, and leaves to Then what is particular to
// the row.
struct Row {
  // It becomes the last part of the test's full name, so it must be unique among the rows and hold
  // only letters, digits and underscores, as GoogleTest demands.
  const char* Name;  // the item of the migration it shows, as a test name
  const char* Item;
  std::function<void(const ScratchDir&)> Make;
  // "@" stands for the scratch folder and its separator.
  std::vector<std::string> Arguments;
  How Run;
  // The stopped rows expect 128 plus the signal's number, as a shell reports it: 130 for SIGINT
  // (2), 143 for SIGTERM (15).
  int Status;
  // Lines, or their starts, that standard error holds, in order.
  std::vector<std::string> Err;
  // Called last, and not at all when a line of Err is missing. It gets the finished run and may
  // start further runs on the same tree.
  std::function<void(const ScratchDir&, const ToolRun&)> Then;
};

const Row kRows[] = {
    {"ClosedOutputConversion", "1: a reader that quits does not stop a conversion half way", ManyScripts,
     {"--exact", "--keep-encoding", "--backup-dir=@backups", "@site"}, How::ThroughHead, 0,
     {"The reader of standard output quit; the run went on to its end without printing.",
      "Converted 3000 of 3000 scripts (3000 tags); backups in "},
     [](const ScratchDir& scratch, const ToolRun& run) {
       // Exactly the three lines that head lets through, which shows that the pipe did close early
       // and the run had to go on without a reader.
       EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), 3) << run.Out;
       EXPECT_EQ(ConvertedScripts(scratch), kManyScripts);
       // Below --backup-dir the path is relative to the folder converted: site/d7/s7.php has its
       // backup at d7/s7.php, without "site".
       EXPECT_EQ(ReadBytes(scratch / "backups/d7/s7.php"), Script(7));
     }},
    {"ClosedOutputPlainCommandLine", "1: nor one of a plain command line, which then ends with the summary", ManyScripts, {"@site"},
     How::ThroughHead, 0,
     {"The reader of standard output quit; the run went on to its end without printing.",
      "Converted 3000 of 3000 scripts (3000 tags); backups beside each as .bak; undo: larkspan --restore "},
     [](const ScratchDir& scratch, const ToolRun&) { EXPECT_EQ(ConvertedScripts(scratch), kManyScripts); }},
    {"ClosedOutputRestore", "1: nor a restore",
     [](const ScratchDir& scratch) {
       ManyScripts(scratch);
       // There must be a finished conversion to restore. A fatal failure here leaves only this
       // function, not the test that called it.
       ASSERT_EQ(RunTool({"--exact", scratch / "site"}).Status, 0);
     },
     {"--restore", "--exact", "@site"}, How::ThroughHead, 0,
     {"The reader of standard output quit; the run went on to its end without printing.",
      "Restored 3000 scripts."},
     [](const ScratchDir& scratch, const ToolRun&) {
       // Zero means more than "none converted": ConvertedScripts also requires each script to hold
       // its old text byte for byte.
       EXPECT_EQ(ConvertedScripts(scratch), 0);
       EXPECT_FALSE(fs::exists(U8(ScriptPath(scratch, 7) + ".bak")));
     }},
    {"ClosedOutputCheck", "1: a check, which changes nothing, may stop early", ManyScripts, {"--check", "@site"}, How::ThroughHead,
     platform::kClosedOutputStatus, {}, [](const ScratchDir& scratch, const ToolRun& run) {
       // Unlike the rows that change files, a check gives no note that its reader quit.
       EXPECT_EQ(run.Err, "");
       EXPECT_EQ(ConvertedScripts(scratch), 0);
     }},
    {"StoppedBySigint", "2: a stopped conversion says how far it got and the ways on", ManyScripts,
     {"--exact", "--backup-dir=@backups", "@site"}, How::Interrupted, 130,
     {"Stopped: ", "To finish, run the same command again: larkspan ", "To undo it: larkspan --restore "},
     [](const ScratchDir& scratch, const ToolRun& run) {
       const std::string count = LineAfter(run.Err, "Stopped: ");
       // Splits a note such as "812 scripts were converted, the others not yet." after its number,
       // so the number can be compared with the disk and the wording checked apart from it.
       const size_t digits = count.find_first_not_of("0123456789");
       // Both conditions are needed: npos is greater than 0 too, and stoi below throws when there
       // is no digit to read.
       ASSERT_TRUE(digits > 0 && digits != std::string::npos) << run.Err;
       const int stopped = std::stoi(count);
       EXPECT_EQ(count.substr(digits), stopped == 1 ? " script was converted, the others not yet."
                                                    : " scripts were converted, the others not yet.")
           << run.Err;
       // The number told must be the number on disk, so no script may be changed after the count
       // is taken, nor counted before it is written.
       EXPECT_EQ(ConvertedScripts(scratch), stopped);
       // If the run had finished first, nothing would have been shown about stopping; the size of
       // the tree leaves time for the signal.
       EXPECT_LT(stopped, kManyScripts) << "the run ended before the signal";
       // The same command finishes it; the restore shown undoes all of it.
       const ToolRun again = RunTool(Words(LineAfter(run.Err, "To finish, run the same command again: ")));
       EXPECT_EQ(again.Status, 0) << again.Err;
       EXPECT_EQ(ConvertedScripts(scratch), kManyScripts);
       // This command comes from the stopped run's note but follows the second run, so it has to
       // undo the scripts of both.
       const ToolRun undo = RunTool(Words(LineAfter(run.Err, "To undo it: ")));
       EXPECT_EQ(undo.Status, 0) << undo.Err;
       EXPECT_EQ(ConvertedScripts(scratch), 0);
       // A restore removes the backups it has used.
       EXPECT_FALSE(fs::exists(U8(scratch / "backups/d7/s7.php")));
     }},
    {"StoppedBySigterm", "2: SIGTERM too, and without backups only version control undoes it", ManyScripts, {"--no-backup", "@site"},
     How::Terminated, 143,
     {"Stopped: ", "To finish, run the same command again: larkspan --no-backup ",
      "To undo it: only version control can; there are no backups (--no-backup)."},
     [](const ScratchDir& scratch, const ToolRun& run) {
       // The rest of the line goes on after the number; stoi stops at the blank.
       EXPECT_EQ(ConvertedScripts(scratch), std::stoi(LineAfter(run.Err, "Stopped: "))) << run.Err;
     }},
    {"CheckOfNothingFails", "3: a check that found no script below a path given fails, and says why",
     [](const ScratchDir& scratch) {
       // This script is already in the long form and the template's extension is not taken, so no
       // tag is found and the status 1 can only come from the path without scripts.
       WriteBytes(scratch / "site/index.php", "<?php echo 1;\n");
       WriteBytes(scratch / "templates/page.phtml", "<? echo 1 ?>\n");
     },
     {"--check", "--exact", "@site", "@templates"}, How::Plain, 1,
     {"0 tags to rewrite in 0 files (1 file checked, 1 could not be)",
      "1 file of another extension holds a short open tag and was left alone (.phtml 1); --ext=php,php3,phtml takes "
      "it in too."},
     [](const ScratchDir& scratch, const ToolRun& run) {
       const std::string templates = scratch / "templates";
       const std::string cause =
           "no script found below \"" + templates + "\"; the extensions taken are php,php3: --ext";
       EXPECT_EQ(run.Out, Lines({templates + ": error: " + cause}));
       // In every format, and with the extension taken the check passes.
       for (const std::string format : {"json", "checkstyle", "github"}) {
         const ToolRun other = RunTool({"--check", "--format=" + format, scratch / "site", templates});
         EXPECT_EQ(other.Status, 1) << format;
         EXPECT_NE(other.Out.find(format == "checkstyle" ? "no script found below &quot;" : "no script found below"),
                   std::string::npos)
             << format << other.Out;
       }
       // With phtml taken the template is read and its short tag found, so the status turns from
       // 1, an error, to 2, tags to rewrite.
       EXPECT_EQ(RunTool({"--check", "--exact", "--ext=php,php3,phtml", scratch / "site", templates}).Status, 2);
       EXPECT_EQ(RunTool({"--check", "--", scratch / "templates/page.phtml"}).Status, 1);
     }},
    {"OtherExtensionsNamed", "3: every run that walks a tree names the other extensions that hold short tags",
     [](const ScratchDir& scratch) {
       // What the note must count: a.phtml and b.PHTML make ".phtml 2", whatever the case of the
       // extension, and c.inc makes ".inc 1". The files d.inc, index.php.bak and README.txt add
       // nothing.
       WriteBytes(scratch / "site/index.php", "<? echo 1 ?>\n");
       WriteBytes(scratch / "site/views/a.phtml", "<html>\n  <?= $title ?>\n");
       WriteBytes(scratch / "site/views/b.PHTML", "<p><? echo 2 ?></p>\n");
       WriteBytes(scratch / "site/lib/c.inc", "<?\n$x = 1;\n");
       WriteBytes(scratch / "site/lib/d.inc", "<?php\n$x = 'a <? b';\n");  // not at a line start
       WriteBytes(scratch / "site/index.php.bak", "<? echo 0 ?>\n");       // an old copy
       WriteBytes(scratch / "site/README.txt", "<? echo ?>\n");
     },
     {"--exact", "--keep-encoding", "--no-backup", "@site"}, How::Plain, 0,
     {"Converted 1 of 1 script (1 tag); ",
      "3 files of other extensions hold short open tags and were left alone (.phtml 2, .inc 1); "
      "--ext=php,php3,phtml,inc takes them in too."},
     [](const ScratchDir& scratch, const ToolRun&) {
       EXPECT_EQ(ReadBytes(scratch / "site/views/a.phtml"), "<html>\n  <?= $title ?>\n");
       const ToolRun taken =
           RunTool({"--exact", "--keep-encoding", "--no-backup", "--ext=php,php3,phtml,inc", scratch / "site"});
       // Five scripts are the two of .phtml, the two of .inc and index.php, which the first run
       // has already converted; d.inc has its "<?" only inside a string, so three change.
       // Comparing the whole of standard error also shows that the note on other extensions is
       // gone.
       EXPECT_EQ(taken.Err, Lines({"Converted 3 of 5 scripts (3 tags); no backups (--no-backup): only version control "
                                   "can undo it."}));
       EXPECT_EQ(ReadBytes(scratch / "site/views/a.phtml"), "<html>\n  <?php echo $title; ?>\n");
     }},
    {"ExactEchoAsWritten", "5: under --exact an echo shortcut reads as a person would write it",
     [](const ScratchDir& scratch) {
       // Four ways to write the shortcut: with blanks, with its own semicolon, without blanks, and
       // with a comment before the close tag.
       WriteBytes(scratch / "site/page.php", "<p><?= $x ?></p>\n<?=X; ?>\n<li><?=$a?></li>\n<?= $b // name ?>\n");
     },
     {"--exact", "--keep-encoding", "@site"}, How::Plain, 0, {"Converted 1 of 1 script (4 tags)"},
     [](const ScratchDir& scratch, const ToolRun&) {
       const std::string page = scratch / "site/page.php";
       // The semicolon is added once, so "X;" gets no second one, and it goes in front of "//
       // name", where it would otherwise be part of the comment. The blanks come out the same
       // however the shortcut was spaced.
       EXPECT_EQ(ReadBytes(page),
                 "<p><?php echo $x; ?></p>\n<?php echo X; ?>\n<li><?php echo $a; ?></li>\n<?php echo $b; // name ?>\n");
       EXPECT_EQ(RunTool({"--check", "--exact", scratch / "site"}).Status, 0);
       EXPECT_EQ(RunTool({"--restore", "--exact", "--keep-encoding", scratch / "site"}).Status, 0);
       // The differing blanks and semicolons are back, which could not be worked out from the
       // converted text alone.
       EXPECT_EQ(ReadBytes(page), "<p><?= $x ?></p>\n<?=X; ?>\n<li><?=$a?></li>\n<?= $b // name ?>\n");
     }},
    {"HelpOfOurOwn", "7: --help begins with our own synopsis; the old usage text stays for a bad argument",
     [](const ScratchDir& scratch) { WriteBytes(scratch / "a.php", "<? echo 1; ?>"); }, {"--help"}, How::Plain, 0, {},
     [](const ScratchDir& scratch, const ToolRun& run) {
       EXPECT_TRUE(run.Out.starts_with(Lines({"Usage: larkspan [options] PATH..."}))) << run.Out;
       EXPECT_NE(run.Out.find(Lines({" -s          Leave the echo shortcut <?= alone"})), std::string::npos);
       // The script named is a good one, so the usage text is due to "-x" alone.
       EXPECT_EQ(RunTool({"-x", scratch / "a.php"}).Out, Usage());
     }},
    {"MisspeltOption", "8: a misspelt option gets the one meant", [](const ScratchDir&) {},
     {"--exatc", "--keep-encodig", "--backupdir=b", "--bogus", "@"}, How::Plain, 1,
     {"Bad argument \"--exatc\": no such option; did you mean --exact?",
      "Bad argument \"--keep-encodig\": no such option; did you mean --keep-encoding?",
      "Bad argument \"--backupdir=b\": no such option; did you mean --backup-dir=DIR?",
      "Bad argument \"--bogus\": no such option, nor an existing file or folder"},
     [](const ScratchDir&, const ToolRun&) {}},
    {"RestoreWithoutOptions", "4: a restore needs no options: each script's own conversion is found from its backup",
     [](const ScratchDir& scratch) {
       WriteBytes(scratch / "site/a.php", "<?= $a ?>\n<? echo 1; ?>");
       WriteBytes(scratch / "site/b.php", "<?=$b?>");
       ASSERT_EQ(RunTool({"--exact", "--keep-encoding", scratch / "site"}).Status, 0);
       // Written after the first run so that only the second touches it. With -s its "<?=" stays,
       // so the tree holds two different conversions that one restore must tell apart.
       WriteBytes(scratch / "site/c.php", "<? echo 3 ?><?= $c ?>");
       ASSERT_EQ(RunTool({"-s", scratch / "site/c.php"}).Status, 0);
     },
     {"--restore", "@site"}, How::Plain, 0, {"Restored 3 scripts."},
     [](const ScratchDir& scratch, const ToolRun& run) {
       EXPECT_EQ(run.Err.find("not restored"), std::string::npos) << run.Err;
       EXPECT_EQ(ReadBytes(scratch / "site/a.php"), "<?= $a ?>\n<? echo 1; ?>");
       EXPECT_EQ(ReadBytes(scratch / "site/b.php"), "<?=$b?>");
       EXPECT_EQ(ReadBytes(scratch / "site/c.php"), "<? echo 3 ?><?= $c ?>");
     }},
    {"StrayBackupLeavesOneScript", "6: a file at a backup's place leaves that script, named, and the run goes on",
     [](const ScratchDir& scratch) {
       WriteBytes(scratch / "site/a.php", "<? echo 1; ?>");
       // It stands just where the backup of a.php would go.
       WriteBytes(scratch / "site/a.php.bak", "<? echo 0; ?>");  // an older text the owner kept
       WriteBytes(scratch / "site/b.php", "<? echo 2; ?>");
     },
     {"@site"}, How::Plain, 1,
     {"", "1 script was left as it was, named above with the cause."},
     [](const ScratchDir& scratch, const ToolRun& run) {
       EXPECT_NE(run.Err.find(scratch / "site/a.php" + ": not converted: Cannot create file"), std::string::npos)
           << run.Err;
       EXPECT_NE(run.Err.find("move it away, or keep the backups elsewhere with --backup-dir"), std::string::npos);
       // Without a backup the script is not converted, and the owner's file at that place is not
       // overwritten either.
       EXPECT_EQ(ReadBytes(scratch / "site/a.php"), "<? echo 1; ?>");
       EXPECT_EQ(ReadBytes(scratch / "site/a.php.bak"), "<? echo 0; ?>");
       EXPECT_EQ(ReadBytes(scratch / "site/b.php"), kBom + "<?php echo 2; ?>");
     }},
    {"RestoreSummary", "8: a restore ends with its summary line",
     [](const ScratchDir& scratch) {
       WriteBytes(scratch / "site/a.php", "<? echo 1; ?>");
       WriteBytes(scratch / "site/b.php", "<? echo 2; ?>");
       ASSERT_EQ(RunTool({"--exact", scratch / "site"}).Status, 0);
       // The script no longer holds what the conversion wrote, so the restore must leave it, and
       // the status becomes 1 although a.php is restored.
       WriteBytes(scratch / "site/b.php", "<?php echo 3; ?>");  // edited since
     },
     {"--restore", "--exact", "@site"}, How::Plain, 1,
     {"Restored 1 script; 1 was left as it is, with its backup, for the reason given."},
     [](const ScratchDir& scratch, const ToolRun&) { EXPECT_EQ(ReadBytes(scratch / "site/a.php"), "<? echo 1; ?>"); }},
    {"VersionAsReadmeShows", "8: --version prints the banner README shows", [](const ScratchDir&) {}, {"--version"},
     How::Plain, 0, {},
     [](const ScratchDir&, const ToolRun& run) {
       EXPECT_EQ(run.Out, Lines({BannerLine()}));
       const std::string readme = ReadBytes(std::string(PHP_TESTS) + "/../../README.md");
       // README must hold the banner between backquotes, so a change of the banner needs a change
       // of README as well.
       EXPECT_NE(readme.find(std::string("`").append(BannerLine()).append("`")), std::string::npos);
     }},
};

std::vector<std::string> Expanded(const std::vector<std::string>& arguments, const ScratchDir& scratch) {
  std::vector<std::string> expanded;
  for (const std::string& argument : arguments) {
    // The sign may stand inside an argument: "--backup-dir=@backups" keeps its first part and gets
    // the scratch path of "backups" after it. Only the first sign is replaced.
    const size_t at = argument.find('@');
    expanded.push_back(at == std::string::npos ? argument
                                               : argument.substr(0, at) + (scratch / argument.substr(at + 1)));
  }
  return expanded;
}

// GoogleTest finds this by its name and the type of its argument, so it must stay in the namespace
// of Row; without it a failure would show the row as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.Item; }

class Migration : public ::testing::TestWithParam<Row> {};

TEST_P(Migration, EndsAsItMust) {
  const Row& row = GetParam();
  // The checks in Then and in ConvertedScripts do not know their row; the trace adds it to each of
  // their failures.
  SCOPED_TRACE(row.Item);
  ScratchDir scratch;
  row.Make(scratch);
  const std::vector<std::string> arguments = Expanded(row.Arguments, scratch);
  ToolRun run;
  switch (row.Run) {
    case How::Plain:
      run = RunTool(arguments);
      break;
#ifndef _WIN32
    case How::ThroughHead: {
      RunOptions options;
      // With -c, bash takes the first word after the script as $0, here the tool, and the rest as
      // "$@", so the arguments need no quoting of their own. PIPESTATUS is particular to bash;
      // without the exit the status would be that of head.
      options.Prefix = {"bash", "-c", "\"$0\" \"$@\" | head -3; exit ${PIPESTATUS[0]}"};
      run = RunTool(arguments, options);
      break;
    }
    case How::Interrupted:
    case How::Terminated:
      // The text awaited is part of the line that reports a script, such as "s7.php(1)", so the
      // signal comes when at least one has been reported.
      run = RunToolAndSignal(arguments, row.Run == How::Interrupted ? SIGINT : SIGTERM, ".php(");
      break;
#else
    default:
      break;  // see RowsHere
#endif
  }
  EXPECT_EQ(run.Status, row.Status) << run.Err;
  size_t at = 0;
  for (const std::string& line : row.Err) {
    // Each search begins behind the line found before, which is how the order is checked; other
    // lines may stand between.
    const size_t found = run.Err.find(line, at);
    // It must be fatal, as npos cannot serve as a position in the lines below.
    ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << run.Err;
    // The match must open a line. At position 0 no character stands before it, so that case is
    // tested first.
    EXPECT_TRUE(found == 0 || run.Err[found - 1] == '\n') << line << "\nin:\n" << run.Err;
    at = found + line.size();
  }
  row.Then(scratch, run);
}

// The rows this system runs here: Windows stops a run and closes a pipe
// its own way, and win32_test.cpp shows those rows there.
std::vector<Row> RowsHere() {
  std::vector<Row> rows;
  for (const Row& row : kRows)
    if (row.Run == How::Plain || platform::kSeparator == '/') rows.push_back(row);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, Migration, ::testing::ValuesIn(RowsHere()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.Name); });

}  // namespace
