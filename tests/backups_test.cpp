// Where the old text goes, and how it comes back: backups in a folder of
// their own, none at all, and a restore.

#include <gtest/gtest.h>

#include <map>

#include "platform/platform.h"
#include "tests/helpers.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";

struct FileState {
  std::string Bytes;
  fs::perms Permissions;
  fs::file_time_type Modified;
  bool operator==(const FileState&) const = default;
};
using TreeState = std::map<std::string, FileState>;  // relative path: state

// Every file below dir, by its path relative to dir.
TreeState State(const std::string& dir) {
  TreeState state;
  for (const auto& entry : fs::recursive_directory_iterator(U8(dir)))
    if (entry.is_regular_file())
      state[U8String(fs::relative(entry.path(), U8(dir)))] = {ReadBytes(U8String(entry.path())),
                                                               entry.status().permissions(), entry.last_write_time()};
  return state;
}

void MakeSite(const ScratchDir& scratch) {
  WriteBytes(scratch / "site/index.php", "<? echo 1; ?>\n<?= $a ?>\n");
  WriteBytes(scratch / "site/lib/util.php", "<?\nfunction f() {}\n");
  WriteBytes(scratch / "site/lib/clean.php", "<?php echo 2; ?>\n");
  WriteBytes(scratch / "site/notes.txt", "<? text ?>");
#ifndef _WIN32
  fs::permissions(U8(scratch / "site/lib/util.php"), fs::perms::owner_read | fs::perms::owner_write);
#endif
}

std::string Sep(std::string path) {
  for (char& c : path)
    if (c == '/') c = platform::kSeparator;
  return path;
}

TEST(Backups, KeepsTheBackupsInTheirOwnFolderAtTheScriptsRelativePaths) {
  ScratchDir scratch;
  MakeSite(scratch);
  const TreeState before = State(scratch / "site");
  const std::string backups = scratch / "backups";

  const ToolRun run = RunTool({"--backup-dir=" + backups, scratch / "site"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  for (const auto& [path, state] : State(scratch / "site")) EXPECT_FALSE(path.ends_with(".bak")) << path;
  const TreeState kept = State(backups);
  EXPECT_EQ(kept.size(), 2u);
  for (const char* name : {"index.php", "lib/util.php"}) {
    ASSERT_TRUE(kept.count(Sep(name))) << name;
    EXPECT_EQ(kept.at(Sep(name)).Bytes, before.at(Sep(name)).Bytes);
  }
  EXPECT_EQ(ReadBytes(scratch / "site/index.php"), kBom + "<?php echo 1; ?>\n<?php echo  $a ; ?>\n");

  // A second run with nothing to change keeps the first backups; one that
  // would change a script that is no longer what its backup made keeps the
  // backup, and the script, and says why.
  EXPECT_EQ(RunTool({"--backup-dir=" + backups, scratch / "site"}).Status, 0);
  EXPECT_EQ(State(backups), kept);
  WriteBytes(scratch / "site/index.php", "<? echo 3; ?>");
  const ToolRun again = RunTool({"--backup-dir=" + backups, scratch / "site"});
  EXPECT_EQ(again.Status, 1);
  EXPECT_NE(again.Err.find("It holds other text than a backup of"), std::string::npos) << again.Err;
  EXPECT_EQ(State(backups), kept);
  EXPECT_EQ(ReadBytes(scratch / "site/index.php"), "<? echo 3; ?>");

  // Inside the tree being converted it is refused.
  const ToolRun inside = RunTool({"--backup-dir=" + scratch / "site/bak", scratch / "site"});
  EXPECT_EQ(inside.Out, Usage());
  EXPECT_FALSE(fs::exists(U8(scratch / "site/bak")));
}

TEST(Backups, RefusesToBackUpTwoScriptsToOneName) {
  ScratchDir scratch;
  WriteBytes(scratch / "one/index.php", "<? 1 ?>");
  WriteBytes(scratch / "two/index.php", "<? 2 ?>");
  const ToolRun run = RunTool({"--backup-dir=" + scratch / "bak", "--", scratch / "one", scratch / "two"});
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Err.find("Another script of this run is backed up there"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadBytes(scratch / "bak/index.php"), "<? 1 ?>");
  EXPECT_EQ(ReadBytes(scratch / "two/index.php"), "<? 2 ?>");
}

TEST(Backups, RewritesWithoutABackup) {
  ScratchDir scratch;
  MakeSite(scratch);
  WriteBytes(scratch / "site/linked.php", "<? echo 4; ?>");
  fs::create_hard_link(U8(scratch / "site/linked.php"), U8(scratch / "other-name.php"));
  const ToolRun run = RunTool({"--no-backup", scratch / "site"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  for (const auto& entry : fs::recursive_directory_iterator(U8(scratch.Path()))) {
    const std::string name = U8String(entry.path().filename());
    EXPECT_FALSE(name.ends_with(".bak")) << name;
    EXPECT_FALSE(name.starts_with(".larkspan")) << name;
  }
  EXPECT_EQ(ReadBytes(scratch / "site/lib/util.php"), kBom + "<?php\nfunction f() {}\n");
  // Every name of a file with several sees the new text.
  EXPECT_EQ(ReadBytes(scratch / "other-name.php"), kBom + "<?php echo 4; ?>");
}

TEST(Backups, RestoresTheTreeAsItWasBeforeTheConversion) {
  for (const bool inFolder : {false, true}) {
    ScratchDir scratch;
    MakeSite(scratch);
    const TreeState before = State(scratch / "site");
    std::vector<std::string> options = {"--exact"};
    if (inFolder) options.push_back("--backup-dir=" + scratch / "backups");
    std::vector<std::string> convert = options;
    convert.push_back(scratch / "site");
    ASSERT_EQ(RunTool(convert).Status, 0);

    std::vector<std::string> restore = options;
    restore.insert(restore.begin(), "--restore");
    restore.push_back(scratch / "site");
    const ToolRun run = RunTool(restore);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Out.find(Lines({scratch / "site/index.php(restored)"})), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find(Lines({scratch / "site/lib/util.php(restored)"})), std::string::npos) << run.Out;
    // Bytes, permissions and times: the backup is the old file itself.
    EXPECT_EQ(State(scratch / "site"), before) << (inFolder ? "backup folder" : "beside");
    if (inFolder) {
      EXPECT_TRUE(State(scratch / "backups").empty());
    }

    const ToolRun again = RunTool(restore);
    EXPECT_EQ(again.Out, Banner() + Lines({"No files have been restored."}));
    EXPECT_EQ(again.Status, 0);
  }
}

TEST(Backups, LeavesAScriptChangedSinceItsConversionUnlessForced) {
  ScratchDir scratch;
  MakeSite(scratch);
  ASSERT_EQ(RunTool({scratch / "site"}).Status, 0);
  const std::string edited = scratch / "site/index.php";
  WriteBytes(edited, ReadBytes(edited) + "<p>edited</p>\n");
  // Converted with other options than the restore names: not the same text.
  const std::string other = scratch / "site/lib/util.php";

  const ToolRun kept = RunTool({"--restore", "--exact", scratch / "site"});
  EXPECT_EQ(kept.Status, 1);
  EXPECT_NE(kept.Out.find(Lines({edited + ": not restored: changed since it was converted (--force restores it)"})),
            std::string::npos)
      << kept.Out;
  EXPECT_NE(ReadBytes(edited).find("edited"), std::string::npos);
  EXPECT_TRUE(fs::exists(U8(edited + ".bak")));
  // "<?\n" is rewritten alike by both rules: that one is restored.
  EXPECT_EQ(ReadBytes(other), "<?\nfunction f() {}\n");

  const ToolRun forced = RunTool({"--restore", "--force", scratch / "site"});
  EXPECT_EQ(forced.Status, 0);
  EXPECT_EQ(ReadBytes(edited), "<? echo 1; ?>\n<?= $a ?>\n");
  EXPECT_FALSE(fs::exists(U8(edited + ".bak")));
}

// Earlier versions wrote an echo shortcut under --exact as the textual
// rules do: what they converted is still theirs to restore.
TEST(Backups, RestoresWhatEarlierVersionsConvertedWithExact) {
  const std::string original = "<?if ($a):?><p><?= $a ?></p>\n<?=X; ?><?endif?>\n";
  const std::string earlier = "<?php if ($a):?><p><?php echo  $a ; ?></p>\n<?php echo X; ; ?><?php endif?>\n";
  const std::string now = "<?php if ($a):?><p><?php echo $a; ?></p>\n<?php echo X; ?><?php endif?>\n";
  const std::vector<std::string> options[] = {{"--exact"}, {"--exact", "--keep-encoding"}};
  for (const std::vector<std::string>& rules : options) {
    ScratchDir scratch;
    const std::string script = scratch / "site/index.php";
    const bool marked = rules.size() == 1;
    // The backup is made by a run of this version (so it bears its mark);
    // the script then holds what an earlier one wrote.
    WriteBytes(script, original);
    std::vector<std::string> first = rules;
    first.push_back(scratch / "site");
    ASSERT_EQ(RunTool(first).Status, 0);
    WriteBytes(script, (marked ? kBom : "") + earlier);
    std::vector<std::string> restore = {"--restore"};
    restore.insert(restore.end(), rules.begin(), rules.end());
    restore.push_back(scratch / "site");
    const ToolRun run = RunTool(restore);
    EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
    EXPECT_EQ(ReadBytes(script), original);
    EXPECT_FALSE(fs::exists(U8(script + ".bak")));

    // A conversion now writes it as a person would.
    std::vector<std::string> convert = rules;
    convert.push_back(scratch / "site");
    ASSERT_EQ(RunTool(convert).Status, 0);
    EXPECT_EQ(ReadBytes(script), (marked ? kBom : "") + now);
  }
}

TEST(Backups, RestoresWhatAnInterruptedRunLeftLinked) {
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  WriteBytes(file, "<? echo 5; ?>");
  fs::create_hard_link(U8(file), U8(file + ".bak"));
  const ToolRun run = RunTool({"--restore", file});
  EXPECT_EQ(run.Out, Banner() + Lines({file + "(restored)"}));
  EXPECT_EQ(ReadBytes(file), "<? echo 5; ?>");
  EXPECT_FALSE(fs::exists(U8(file + ".bak")));
}

}  // namespace
