// --diff: the hunks of WriteUnifiedDiff at the edges that matter, and, on
// Linux, the diff as a user applies it: on the fixtures and a few hundred
// generated scripts, patch -p1 and git apply, run from the parent of the path
// given, turn a copy into exactly what a rewrite writes, while the diff itself
// leaves the tree alone; its hunks are git's, its headers GNU diff's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

#include "sinks/diff.h"
#include "tests/helpers.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace {

const std::string kBom = "\xEF\xBB\xBF";
const std::string kNoFeed = "\\ No newline at end of file\n";

// "1\n2\n…": the numbers from to to, a line each.
std::string Numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::to_string(i) + "\n";
  return text;
}

struct UnifiedCase {
  const char* What;
  std::string Whole;
  bool Marked;
  bool AddMark;
  std::vector<Edit> Edits;
  std::string Hunks;  // what follows the "---" and "+++" lines
};

TEST(UnifiedDiff, HunksAtTheEdges) {
  const std::string eight = Numbered(1, 7) + "<? 8\n" + Numbered(9, 12);
  const std::string nine = Numbered(1, 8) + "<? 9\n" + Numbered(10, 13);
  const UnifiedCase cases[] = {
      {"mark added to a line with an edit", "<? a\nb\n", false, true, {{0, EditKind::Php}},
       "@@ -1,2 +1,2 @@\n-<? a\n+" + kBom + "<?php a\n b\n"},
      {"mark added to line 1, an edit 6 unchanged lines on: one hunk", eight, false, true,
       {{14, EditKind::Php}},
       "@@ -1,11 +1,11 @@\n-1\n+" + kBom + "1\n 2\n 3\n 4\n 5\n 6\n 7\n-<? 8\n+<?php 8\n 9\n 10\n 11\n"},
      {"mark added to line 1, an edit 7 unchanged lines on: two hunks", nine, false, true,
       {{16, EditKind::Php}},
       "@@ -1,4 +1,4 @@\n-1\n+" + kBom + "1\n 2\n 3\n 4\n@@ -6,7 +6,7 @@\n 6\n 7\n 8\n-<? 9\n+<?php 9\n 10\n 11\n 12\n"},
      {"mark kept, edit on its line", kBom + "<? a\n", true, false, {{0, EditKind::Php}},
       "@@ -1 +1 @@\n-" + kBom + "<? a\n+" + kBom + "<?php a\n"},
      {"last line without a line feed changed", "a\n<?=1?>", false, false,
       {{2, EditKind::PhpEcho}, {6, EditKind::Semicolon}},
       "@@ -1,2 +1,2 @@\n a\n-<?=1?>\n" + kNoFeed + "+<?php echo 1; ?>\n" + kNoFeed},
      {"last line without a line feed as context", "<? a\nb", false, false, {{0, EditKind::Php}},
       "@@ -1,2 +1,2 @@\n-<? a\n+<?php a\n b\n" + kNoFeed},
      {"the only line, changed", "<? ", false, false, {{0, EditKind::Php}},
       "@@ -1 +1 @@\n-<? \n" + kNoFeed + "+<?php \n" + kNoFeed},
      {"CR LF kept; an echo closed on the next line: the old lines, then the new", "<?= $a\r\n+ $b ?>\r\nc\r\n",
       false, false, {{0, EditKind::PhpEcho}, {13, EditKind::Semicolon}},
       "@@ -1,3 +1,3 @@\n-<?= $a\r\n-+ $b ?>\r\n+<?php echo  $a\r\n++ $b ; ?>\r\n c\r\n"},
      {"two echo tags sharing one ?>", "<?=a<?=b?>\n", false, false,
       {{0, EditKind::PhpEcho}, {4, EditKind::PhpEcho}, {8, EditKind::Semicolon}, {8, EditKind::Semicolon}},
       "@@ -1 +1 @@\n-<?=a<?=b?>\n+<?php echo a<?php echo b; ; ?>\n"},
  };
  for (const UnifiedCase& c : cases) {
    std::string out;
    WriteUnifiedDiff("s/x.php", c.Whole, c.Marked, c.AddMark, c.Edits, out);
    EXPECT_EQ(out, "--- a/s/x.php\n+++ b/s/x.php\n" + c.Hunks) << c.What;
  }
}

// C-style, as GNU diff quotes them (git leaves a blank unquoted and puts a tab
// after such a name); patch and git apply read both.
TEST(UnifiedDiff, QuotesNamesCStyle) {
  const std::pair<std::string, std::string> names[] = {
      {"site/a&b%c.php", "a/site/a&b%c.php"},
      {"my site/a b.php", "\"a/my site/a b.php\""},
      {"my site/say \"hi\"\\\t\n\x7F caf\xC3\xA9.php", "\"a/my site/say \\\"hi\\\"\\\\\\t\\n\\177 caf\\303\\251.php\""},
      {"\a\b\v\f\r\x01\x1F.php", "\"a/\\a\\b\\v\\f\\r\\001\\037.php\""},
  };
  for (const auto& [name, shown] : names) {
    std::string out;
    WriteUnifiedDiff(name, "<? ", false, false, {{0, EditKind::PhpSpace}}, out);
    std::string plus = shown;
    plus[shown[0] == '"' ? 1 : 0] = 'b';
    EXPECT_TRUE(out.starts_with("--- " + shown + "\n+++ " + plus + "\n@@")) << out;
  }
}

#ifndef _WIN32

// ---- The diff as a user applies it.

std::string ToolPath() { return (fs::read_symlink("/proc/self/exe").parent_path() / "larkspan").string(); }

// A word for sh.
std::string Sh(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// git with none of this machine's settings.
const std::string kGit =
    "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@example.com";

struct ShellRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// Runs command with sh in dir, its standard input read from input.
ShellRun Shell(const std::string& dir, const std::string& command, const std::string& input = "/dev/null") {
  ScratchDir capture;
  const std::string line = "cd " + Sh(dir) + " && (" + command + ") <" + Sh(input) + " >" + Sh(capture / "out") +
                           " 2>" + Sh(capture / "err");
  const int status = std::system(line.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadBytes(capture / "out"), ReadBytes(capture / "err")};
}

// The tool with these arguments, each quoted, run in dir.
ShellRun Tool(const std::string& dir, const std::vector<std::string>& arguments,
              const std::string& input = "/dev/null") {
  std::string command = Sh(ToolPath());
  for (const std::string& argument : arguments) command.append(" ").append(Sh(argument));
  return Shell(dir, command, input);
}

// Every file and folder below a folder (but .git), by relative path, folders
// with a "/" after it: their bytes and modification times.
struct Node {
  std::string Bytes;
  fs::file_time_type Time;
};
using Tree = std::map<std::string, Node>;

Tree Snapshot(const std::string& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).string();
    if (name == ".git") {
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      tree[name + "/"] = {"", it->last_write_time()};
    } else {
      tree[name] = {ReadBytes(it->path().string()), it->last_write_time()};
    }
  }
  return tree;
}

// The first few differences between two trees; empty when they are the same.
std::string Differences(const Tree& want, const Tree& got, bool times) {
  std::string out;
  int found = 0;
  const auto note = [&](const std::string& what, const std::string& name) {
    if (found++ < 5) out += what + ": " + name + "\n";
  };
  for (const auto& [name, node] : want) {
    const auto it = got.find(name);
    if (it == got.end())
      note("missing", name);
    else if (it->second.Bytes != node.Bytes)
      note("other bytes", name);
    else if (times && it->second.Time != node.Time)
      note("other time", name);
  }
  for (const auto& [name, node] : got)
    if (!want.contains(name)) note("added", name);
  return out;
}

// A rewritten tree without the backups the rewrite added.
Tree WithoutBackups(Tree tree, const Tree& before) {
  std::erase_if(tree,
                [&](const auto& entry) { return entry.first.ends_with(".bak") && !before.contains(entry.first); });
  return tree;
}

// A name as written in a "+++" line: C-quoted, or plain up to a tab.
std::string Unquoted(std::string_view shown) {
  if (!shown.starts_with('"')) return std::string(shown.substr(0, shown.find('\t')));
  std::string name;
  for (size_t i = 1; i < shown.size() && shown[i] != '"'; ++i) {
    if (shown[i] != '\\') {
      name += shown[i];
      continue;
    }
    const char c = shown[++i];
    if (c >= '0' && c <= '7') {
      name += static_cast<char>((c - '0') * 64 + (shown[i + 1] - '0') * 8 + (shown[i + 2] - '0'));
      i += 2;
    } else {
      const std::string_view from = "abtnvfr", to = "\a\b\t\n\v\f\r";
      name += from.find(c) == std::string_view::npos ? c : to[from.find(c)];
    }
  }
  return name;
}

// One file of a unified diff: its "---" and "+++" lines without what
// follows a tab (GNU diff's times), and its hunks, each "@@" line ending at
// its closing "@@" (git adds the line of the enclosing function there).
struct Section {
  std::string Header;
  std::string Hunks;
};

// The files of a unified diff by name, without the "b/" of the "+++" line.
// Hunk bodies are read by their line counts, so that a removed line that
// reads "--- x" is not taken for a header.
std::map<std::string, Section> Sections(const std::string& diff) {
  std::map<std::string, Section> sections;
  size_t at = 0;
  const auto nextLine = [&] {
    size_t end = diff.find('\n', at);
    end = end == std::string::npos ? diff.size() : end + 1;
    std::string line = diff.substr(at, end - at);
    at = end;
    return line;
  };
  const auto header = [](const std::string& line) { return line.substr(0, line.find_first_of("\t\n")) + "\n"; };
  std::string minus;
  Section* current = nullptr;
  while (at < diff.size()) {
    std::string line = nextLine();
    if (line.starts_with("--- ")) {
      minus = header(line);
    } else if (line.starts_with("+++ ")) {
      std::string name = Unquoted(std::string_view(line).substr(4, line.size() - 5));
      current = &sections[name.substr(name.find('/') + 1)];
      current->Header = minus + header(line);
    } else if (line.starts_with("@@ -") && current) {
      current->Hunks += line.substr(0, line.find(" @@") + 3) + "\n";
      long counts[2] = {1, 1};
      for (int side = 0; side < 2; ++side) {
        const size_t sign = line.find(side == 0 ? " -" : " +");
        const size_t comma = line.find_first_of(", ", sign + 2);
        if (line[comma] == ',') counts[side] = std::stol(line.substr(comma + 1));
      }
      while ((counts[0] > 0 || counts[1] > 0) && at < diff.size()) {
        line = nextLine();
        current->Hunks += line;
        if (line[0] == ' ' || line[0] == '-') --counts[0];
        if (line[0] == ' ' || line[0] == '+') --counts[1];
      }
      if (at < diff.size() && diff[at] == '\\') current->Hunks += nextLine();
    }
  }
  return sections;
}

// ---- Generated scripts: each line numbered, so that every diff tool lines
// them up alike.

class Dice {
 public:
  explicit Dice(uint32_t seed) : engine_(seed) {}
  uint32_t Below(uint32_t n) { return engine_() % n; }

 private:
  std::mt19937 engine_;
};

std::string Piece(Dice& dice, int number, bool legacy) {
  const std::string n = std::to_string(number);
  switch (dice.Below(legacy ? 20 : 17)) {
    case 0: return "<p>text " + n + "</p>";
    case 1: return "\t" + n;
    case 2: return "<? echo " + n + "; ?>";
    case 3: return "<?= $v" + n + " ?>";
    case 4: return "<p><?=$a" + n + "?> and <? $b" + n + " ?></p>";
    case 5: return "x" + n + " <?";  // a tag at the end of a line
    case 6: return "<?php echo " + n + "; ?>";
    case 7: return "<?xml version=\"" + n + "\"?>";
    case 8: return "<?\tif ($c" + n + "): ?>";
    case 9: return "<?if ($d" + n + "):?>";
    case 10: return "?> " + n;
    case 11: return "<?= $open" + n;       // closed on a later line, or never
    case 12: return "-- <? " + n + " ?>";  // removed, it reads "--- <? …"
    case 13: return "++ <?= " + n + " ?>";
    case 14: return "@@ -" + n + " +" + n + " @@ <? ?>";
    case 15: return "\\ No newline at end of file <? " + n + " ?>";
    case 16: return " caf\xC3\xA9 \xE2\x82\xAC" + n + " <? ?>";
    case 17: return "<? $s = '\xE9t\xE9 " + n + "'; ?>";  // Windows-1252
    case 18: return "<?= '\x83\x5C' ?> " + n;             // Shift_JIS, ending in 0x5C
    default: return n + " \xFF\xFE <? ?>";
  }
}

// Line ends: LF, CR LF or either, line by line.
std::string Script(Dice& dice, int& number, int lines, bool legacy) {
  const uint32_t ends = dice.Below(3);
  std::string text = dice.Below(3) == 0 ? kBom : "";
  for (int i = 0; i < lines; ++i) {
    text += Piece(dice, number++, legacy);
    if (i + 1 < lines || dice.Below(4) != 0) text += ends == 1 || (ends == 2 && dice.Below(2) == 0) ? "\r\n" : "\n";
  }
  return text;
}

// Lines with a tag, gap unchanged lines apart, after a first line without
// one: with no mark, a mark added to line 1 is a change gap lines before
// the first tag as well.
std::string Gaps(int gap, bool marked) {
  std::string text = marked ? kBom : "";
  text += "first\n";
  for (int tag = 1; tag <= 3; ++tag) {
    for (int i = 0; i < gap; ++i) text += "same\n";
    text += "<? echo " + std::to_string(tag) + "; ?>\n";
  }
  return text + "after\nlast\n";
}

// A tree of the fixtures and a few hundred generated scripts; with legacy,
// scripts in legacy encodings too.
void MakeTree(const std::string& site, bool legacy) {
  fs::create_directories(site);
  fs::copy(PHP_TESTS "/fixtures", site + "/fixtures", fs::copy_options::recursive);
  Dice dice(20261215);
  int number = 0;
  for (int i = 0; i < 300; ++i)
    WriteBytes(site + "/gen/d" + std::to_string(i % 7) + "/" + std::to_string(i) + ".php",
               Script(dice, number, 1 + dice.Below(dice.Below(4) == 0 ? 150 : 25), false));
  for (int gap = 0; gap <= 9; ++gap) {
    WriteBytes(site + "/gaps/marked-" + std::to_string(gap) + ".php", Gaps(gap, true));
    WriteBytes(site + "/gaps/plain-" + std::to_string(gap) + ".php", Gaps(gap, false));
  }
  const auto longLine = [&](const std::string& start, const std::string& end) {
    std::string text = start;
    while (text.size() < 150000)
      text += "<td>" + std::to_string(number++) + (dice.Below(8) ? "</td>" : "<?= $x ?></td>");
    return text + end;
  };
  WriteBytes(site + "/long/plain.php", longLine("", ""));
  WriteBytes(site + "/long/marked.php", longLine(kBom, "\r\n"));
  WriteBytes(site + "/long/between.php", "<? a ?>\n" + longLine("", "\n") + "b\n");
  const std::pair<const char*, std::string> edges[] = {
      {"only-tag.php", "<? "},
      {"only-tag-lf.php", "<?\n"},
      {"only-tag-crlf.php", "<?\r\n"},
      {"marked-only-tag.php", kBom + "<? a ?>"},
      {"ends-in-echo.php", "a\n<?=$a?>"},
      {"ends-in-open-tag.php", "a\n<?"},
      {"ends-in-short-tag.php", "a\n<? "},
      {"starts-with-tag.php", "<? a ?>\nb\nc\nd\ne\nf\n"},
      {"echo-never-closed.php", "<?= $a\n\n"},
      {"echo-closed-later.php", "<?= $a\n+ $b\n?>\n"},
      {"crlf-no-final.php", "<? a ?>\r\nb\r\n<? c ?>"},
      {"cr-only.php", "<? a ?>\rb\r<? c ?>\r"},
      {"blank-lines.php", "\n\n\n<? x ?>\n\n\n\n"},
      {"empty-last-line.php", "<? a ?>\n\n"},
      {"empty.php", ""},
      {"mark-only.php", kBom},
      {"modern.php", "<?php echo 1;\n"},
      {"diff-like.php", "-- <? a ?>\n--- <? b ?>\n+++ <? c ?>\n@@ -1 +1 @@\n\\ No newline at end of file\n"},
      {"UPPER.PHP", "<? up ?>\n"},
      {"old.php3", "<?= 3 ?>\n"},
      {"notes.txt", "<? not a script ?>\n"},
      {"page.phtml", "<? not a script ?>\n"},
  };
  for (const auto& [name, text] : edges) WriteBytes(site + "/edge/" + name, text);
  const char* names[] = {"a b.php", "it's.php", "say \"hi\".php", "back\\slash.php", "a&b.php", "100%.php",
                         "caf\xC3\xA9.php", "\xE9t\xE9.php", "tab\there.php", "new\nline.php", "sub dir/x.php",
                         "-- dash.php", "\xE2\x82\xAC/\xC3\xBC.php", "bell\a.php"};
  for (const char* name : names)
    WriteBytes(site + "/names/" + name, "<? echo 1; ?>\n" + Script(dice, number, 1 + dice.Below(12), false));
  if (legacy) {
    fs::copy(PHP_TESTS "/legacy-encodings", site + "/legacy", fs::copy_options::recursive);
    for (int i = 0; i < 40; ++i)
      WriteBytes(site + "/legacy/gen/" + std::to_string(i) + ".php", Script(dice, number, 1 + dice.Below(30), true));
  }
}

struct OptionSet {
  const char* Name;
  std::vector<std::string> Options;
  bool Legacy;       // scripts in legacy encodings in the tree too
  std::string Root;  // the folder given
};

void PrintTo(const OptionSet& set, std::ostream* out) { *out << set.Name; }

class DiffRoundTrip : public ::testing::TestWithParam<OptionSet> {};

TEST_P(DiffRoundTrip, PatchAndGitApplyMakeWhatARewriteWrites) {
  const OptionSet& set = GetParam();
  ScratchDir scratch;
  // a: given to --diff, then the old side of GNU diff; b: rewritten.
  const std::string a = scratch / "a", b = scratch / "b", patched = scratch / "patched", applied = scratch / "applied",
                    changes = scratch / "changes.diff";
  MakeTree(a + "/" + set.Root, set.Legacy);
  for (const std::string& copy : {b, patched, applied}) {
    fs::create_directories(copy);
    fs::copy(a + "/" + set.Root, copy + "/" + set.Root, fs::copy_options::recursive);
  }
  const Tree before = Snapshot(a);

  std::vector<std::string> arguments = {"--diff"};
  arguments.insert(arguments.end(), set.Options.begin(), set.Options.end());
  arguments.push_back(set.Root);
  const ShellRun diff = Tool(a, arguments);
  ASSERT_EQ(diff.Status, 2) << diff.Err;
  // Nothing but the note on the template it leaves alone.
  EXPECT_EQ(diff.Err, Lines({"1 file of another extension holds a short open tag and was left alone (.phtml 1); "
                             "--ext=php,php3,phtml takes it in too."}));
  EXPECT_TRUE(diff.Out.starts_with("--- ")) << diff.Out.substr(0, 200);  // no banner
  // Nothing written: the same bytes and times, no backup, no temporary.
  EXPECT_EQ(Differences(before, Snapshot(a), true), "");
  WriteBytes(changes, diff.Out);

  std::vector<std::string> rewrite = set.Options;
  rewrite.push_back(set.Root);
  const ShellRun rewritten = Tool(b, rewrite);
  ASSERT_EQ(rewritten.Status, 0) << rewritten.Err;
  const Tree expected = WithoutBackups(Snapshot(b), before);
  ASSERT_NE(Differences(before, expected, false), "");

  // Applied exactly where the lines say: no offset, no fuzz.
  const ShellRun patch = Shell(patched, "patch -p1 --fuzz=0 --no-backup-if-mismatch <" + Sh(changes));
  EXPECT_EQ(patch.Status, 0) << patch.Out << patch.Err;
  EXPECT_EQ(patch.Out.find("offset"), std::string::npos) << patch.Out;
  EXPECT_EQ(patch.Out.find("fuzz"), std::string::npos) << patch.Out;
  EXPECT_EQ(Differences(expected, Snapshot(patched), false), "");

  const ShellRun apply = Shell(applied, kGit + " init -q && " + kGit + " add -A && " + kGit + " commit -qm old && " +
                                            kGit + " apply -v " + Sh(changes));
  EXPECT_EQ(apply.Status, 0) << apply.Err;
  EXPECT_EQ(apply.Err.find("offset"), std::string::npos) << apply.Err;
  EXPECT_EQ(Differences(expected, Snapshot(applied), false), "");

  // The same hunks as git's own diff of the change, and the same headers
  // and hunks as GNU diff's.
  const std::map<std::string, Section> ours = Sections(diff.Out);
  const ShellRun git = Shell(applied, kGit + " diff --no-color --no-ext-diff");
  ASSERT_EQ(git.Status, 0) << git.Err;
  const ShellRun gnu = Shell(scratch.Path(), "diff -ru -x '*.bak' a b");
  ASSERT_EQ(gnu.Status, 1) << gnu.Err;
  for (const auto& [name, reference] :
       {std::pair{"git", Sections(git.Out)}, std::pair{"GNU diff", Sections(gnu.Out)}}) {
    EXPECT_EQ(ours.size(), reference.size()) << name;
    for (const auto& [file, section] : ours) {
      // Copies of an unchanged line beside a change let a diff tool line
      // them up otherwise: git and GNU diff show this one a line lower.
      if (file.ends_with("/edge/blank-lines.php")) continue;
      const auto other = reference.find(file);
      if (other == reference.end()) {
        ADD_FAILURE() << file << ": not in " << name << "'s diff";
        continue;
      }
      EXPECT_EQ(section.Hunks, other->second.Hunks) << file << ", against " << name;
      if (name == std::string("GNU diff")) {
        EXPECT_EQ(section.Header, other->second.Header) << file;
      }
    }
  }

  // The rewritten tree has nothing left to show.
  const ShellRun again = Tool(b, arguments);
  EXPECT_EQ(again.Status, 0) << again.Err;
  EXPECT_EQ(again.Out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, DiffRoundTrip,
    ::testing::Values(OptionSet{"Default", {}, false, "site"}, OptionSet{"Exact", {"--exact"}, false, "site"},
                      OptionSet{"NoEcho", {"-s"}, false, "my site & more"},
                      OptionSet{"KeepEncoding", {"--keep-encoding"}, true, "site"},
                      OptionSet{"ExactNoEchoKeepEncoding", {"--exact", "-s", "--keep-encoding"}, true, "caf\xC3\xA9"}),
    [](const ::testing::TestParamInfo<OptionSet>& info) { return std::string(info.param.Name); });

// What each way of naming the files puts in the headers applies from the
// parent of the path given: patch -p1 there changes just those files, as a
// rewrite does.
struct NamingCase {
  const char* What;
  std::string Cwd;                     // below the scratch folder
  std::vector<std::string> Arguments;  // "@" in front stands for the scratch folder
  std::string Input;                   // standard input, below the scratch folder
  std::string PatchIn;                 // where patch -p1 runs, below the scratch folder
  std::vector<std::string> Changed;    // below site; none: all
};

// From the current folder; a path from outside it, from the parent of the
// path given.
TEST(DiffNames, ApplyFromTheCurrentFolder) {
  ScratchDir source;
  const std::vector<std::string> files = {"c.php", "sub/a.php", "sub/..odd.php", "x y/b.php"};
  for (const std::string& file : files) WriteBytes(source / ("site/" + file), "<? echo '" + file + "'; ?>\n");
  WriteBytes(source / "list", "sub/a.php\n./x y/b.php\n");
  fs::copy(source / "site", source / "rewritten", fs::copy_options::recursive);
  ASSERT_EQ(Tool(source.Path(), {"rewritten"}).Status, 0);

  const NamingCase cases[] = {
      {"the folder given", "", {"site"}, "", "", {}},
      {"with separators after it", "", {"site//"}, "", "", {}},
      {"as ./site/.", "", {"./site/."}, "", "", {}},
      {"as .: from the current folder", "site", {"."}, "", "site", {}},
      {"as ./sub", "site", {"./sub"}, "", "site", {"sub/a.php", "sub/..odd.php"}},
      {"as .. from below", "site/sub", {".."}, "", "", {}},
      {"by its absolute path", "site/sub", {"@/site"}, "", "", {}},
      {"a file given: as written", "", {"site/sub/a.php"}, "", "", {"sub/a.php"}},
      {"a file given from above: by its name", "site/sub", {"../c.php"}, "", "site", {"c.php"}},
      {"files after --: as written", "site", {"--", "sub/a.php", "./x y/b.php"}, "", "site",
       {"sub/a.php", "x y/b.php"}},
      {"a file whose name starts with ..: as written", "site", {"--", "sub/..odd.php"}, "", "site",
       {"sub/..odd.php"}},
      {"files from a list: as written", "site", {"--files-from=../list"}, "", "site", {"sub/a.php", "x y/b.php"}},
      {"listed above the current folder: by its name", "site/sub", {"--", "../c.php"}, "", "site", {"c.php"}},
      {"listed by absolute path: by its name", "site", {"--", "@/site/x y/b.php"}, "", "site/x y", {"x y/b.php"}},
      {"standard input: under --stdin-name", "site", {"--stdin-name=./sub/a.php", "-"}, "site/sub/a.php", "site",
       {"sub/a.php"}},
  };
  for (const NamingCase& c : cases) {
    ScratchDir scratch;
    fs::copy(source.Path(), scratch.Path(), fs::copy_options::recursive);
    std::vector<std::string> arguments = {"--diff"};
    for (const std::string& argument : c.Arguments)
      arguments.push_back(argument.starts_with("@") ? scratch.Path() + argument.substr(1) : argument);
    const ShellRun diff = Tool(scratch / c.Cwd, arguments, c.Input.empty() ? "/dev/null" : scratch / c.Input);
    EXPECT_EQ(diff.Status, 2) << c.What << ": " << diff.Err;
    WriteBytes(scratch / "changes.diff", diff.Out);
    const ShellRun patch = Shell(scratch / c.PatchIn, "patch -p1 --fuzz=0 <" + Sh(scratch / "changes.diff"));
    EXPECT_EQ(patch.Status, 0) << c.What << ":\n" << diff.Out << patch.Out << patch.Err;
    for (const std::string& file : files) {
      const bool changed = c.Changed.empty() || std::find(c.Changed.begin(), c.Changed.end(), file) != c.Changed.end();
      EXPECT_EQ(ReadBytes(scratch / ("site/" + file)), ReadBytes(source / ((changed ? "rewritten/" : "site/") + file)))
          << c.What << ": " << file;
    }
  }
}

// As a check: the files that can be read are shown, the others reported,
// and the run ends with status 1.
TEST(DiffNames, EndsWithStatusOneAfterAFileItCannotRead) {
  ScratchDir scratch;
  WriteBytes(scratch / "site/latin-1.php", "<? echo '\xE9'; ?>\n");
  WriteBytes(scratch / "site/good.php", "<? echo 1; ?>\n");
  const ShellRun diff = Tool(scratch.Path(), {"--diff", "site"});
  EXPECT_EQ(diff.Status, 1);
  EXPECT_EQ(diff.Out,
            "--- a/site/good.php\n+++ b/site/good.php\n@@ -1 +1 @@\n-<? echo 1; ?>\n+" + kBom + "<?php echo 1; ?>\n");
  EXPECT_EQ(diff.Err, "site/latin-1.php: error: not UTF-8; --keep-encoding reads it byte by byte\n");
}

// The diff of a whole repository, made and applied from its top folder.
TEST(DiffNames, DotAppliesWithGitApplyFromTheFolder) {
  ScratchDir scratch;
  const std::string repo = scratch / "repo";
  WriteBytes(repo + "/index.php", "<? echo 1; ?>\n");
  WriteBytes(repo + "/lib/util.php", "<?= 2 ?>\n");
  WriteBytes(repo + "/lib/modern.php", "<?php echo 3;\n");
  ASSERT_EQ(Shell(repo, kGit + " init -q && " + kGit + " add -A && " + kGit + " commit -qm old").Status, 0);
  const ShellRun diff = Tool(repo, {"--diff", "."});
  ASSERT_EQ(diff.Status, 2) << diff.Err;
  EXPECT_TRUE(diff.Out.find("--- a/index.php\n+++ b/index.php\n") != std::string::npos) << diff.Out;
  EXPECT_TRUE(diff.Out.find("--- a/lib/util.php\n+++ b/lib/util.php\n") != std::string::npos) << diff.Out;
  WriteBytes(scratch / "changes.diff", diff.Out);
  const ShellRun apply = Shell(repo, kGit + " apply " + Sh(scratch / "changes.diff"));
  EXPECT_EQ(apply.Status, 0) << apply.Err;
  EXPECT_EQ(ReadBytes(repo + "/index.php"), kBom + "<?php echo 1; ?>\n");
  EXPECT_EQ(ReadBytes(repo + "/lib/util.php"), kBom + "<?php echo  2 ; ?>\n");
  EXPECT_EQ(ReadBytes(repo + "/lib/modern.php"), "<?php echo 3;\n");
  EXPECT_EQ(Tool(repo, {"--diff", "."}).Status, 0);
}

#endif  // _WIN32

}  // namespace
