// The built program, run as a user runs it, on scratch trees.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "tests/helpers.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";
const std::string kNoChange = "No files have been modified.";

std::string Absolute(const std::string& path) { return U8String(fs::absolute(U8(path)).lexically_normal()); }

TEST(Tool, PrintsUsageAndConvertsNothingForBadArguments) {
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  WriteBytes(file, "<? echo 1; ?>");
  const std::vector<std::string> cases[] = {
      {}, {"-s"}, {scratch / "missing"}, {"-x", file}, {"-S", file}, {file, scratch / "*.php"},
  };
  for (const auto& arguments : cases) {
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.Out, Usage()) << ::testing::PrintToString(arguments);
    // The cause, and where the options are, go to standard error.
    EXPECT_TRUE(run.Err.ends_with(Lines({"\"larkspan --help\" lists every option."}))) << run.Err;
    EXPECT_EQ(run.Status, 0);
  }
  EXPECT_EQ(ReadBytes(file), "<? echo 1; ?>");
  EXPECT_FALSE(fs::exists(U8(file + ".bak")));
}

TEST(Tool, ConvertsATreeReportsEachFileAndKeepsBackups) {
  ScratchDir scratch;
  const std::string site = scratch / "site";
  struct File {
    std::string name;
    std::string before;
    std::string after;  // empty: untouched
    int tags;
  };
  const File files[] = {
      {"index.php", "<html><? $a = 1; ?>\r\n<?= $a ?></html>\r\n", kBom + "<html><?php $a = 1; ?>\r\n<?php echo  $a ; ?></html>\r\n", 2},
      {"OLD.PHP3", kBom + "<?\n echo 'x';\n", kBom + "<?php\n echo 'x';\n", 1},
      {"lib/deep/util.Php", "<?\tno\n<?xml?>\n<? \xC3\xA9 ?>", kBom + "<?\tno\n<?xml?>\n<?php \xC3\xA9 ?>", 1},
      {"modern.php", "<?php echo 1; ?>\n", "", 0},
      {"empty.php", "", "", 0},
      {"mark-only.php", kBom, "", 0},
      {"notes.txt", "<? echo 1; ?>", "", 0},
      {"page.phtml", "<? echo 1; ?>", "", 0},
      {"index.php.bak.php4", "<? echo 1; ?>", "", 0},
  };
  for (const File& f : files) WriteBytes(site + platform::kSeparator + f.name, f.before);
  const std::string modern = site + platform::kSeparator + "modern.php";
  const auto modernTime = fs::last_write_time(U8(modern));

  const ToolRun first = RunTool({site});
  EXPECT_EQ(first.Status, 0);
  EXPECT_EQ(first.Err, "");
  ASSERT_TRUE(first.Out.starts_with(Banner()));
  for (const File& f : files) {
    const std::string path = site + platform::kSeparator + f.name;
    std::string shown = path;
    std::replace(shown.begin(), shown.end(), '/', platform::kSeparator);
    const std::string line = Lines({shown + "(" + std::to_string(f.tags) + ")"});
    if (f.after.empty()) {
      EXPECT_EQ(ReadBytes(shown), f.before) << f.name;
      EXPECT_FALSE(fs::exists(U8(shown + ".bak"))) << f.name;
      EXPECT_EQ(first.Out.find(shown + "("), std::string::npos) << f.name;
    } else {
      EXPECT_EQ(ReadBytes(shown), f.after) << f.name;
      EXPECT_EQ(ReadBytes(shown + ".bak"), f.before) << f.name;
      EXPECT_NE(first.Out.find(line), std::string::npos) << f.name;
    }
  }
  EXPECT_EQ(first.Out.find(kNoChange), std::string::npos);
  EXPECT_EQ(fs::last_write_time(U8(modern)), modernTime);

  // Nothing left to do the second time; the first run's backups stay.
  const std::string index = site + platform::kSeparator + "index.php";
  const ToolRun second = RunTool({"-s", site});
  EXPECT_EQ(second.Out, Banner() + Lines({kNoChange}));
  EXPECT_EQ(second.Status, 0);
  EXPECT_EQ(ReadBytes(index + ".bak"), files[0].before);

  // Nothing but scratch files of the tool's own is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(U8(site)))
    EXPECT_EQ(U8String(entry.path().filename()).find(".larkspan"), std::string::npos);
}

TEST(Tool, LeavesEchoShortcutsAloneWithTheOption) {
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  for (const auto& arguments : {std::vector<std::string>{"-s", file}, std::vector<std::string>{file, "-s"}}) {
    WriteBytes(file, "<?= $a ?>\n<? echo 1; ?>");
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.Out, Banner() + Lines({file + "(1)"}));
    EXPECT_EQ(ReadBytes(file), kBom + "<?= $a ?>\n<?php echo 1; ?>");
  }
}

TEST(Tool, ReportsWhenNothingChanged) {
  ScratchDir scratch;
  fs::create_directories(U8(scratch / "empty"));
  WriteBytes(scratch / "only echo.php", "<?= 1 ?>");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{scratch / "empty"}, ""},
      {{"-s", scratch / "only echo.php"}, ""},
      // An empty argument is no argument at all.
      {{"", scratch / "empty"}, ""},
  };
  for (const auto& [arguments, unused] : cases) {
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.Out, Banner() + Lines({kNoChange})) << ::testing::PrintToString(arguments);
    EXPECT_EQ(run.Status, 0);
  }
}

TEST(Tool, GoesOnPastInvalidUtf8) {
  ScratchDir scratch;
  const std::string site = scratch / "site";
  const std::string latin1 = "<? echo 'caf\xE9'; ?>";
  WriteBytes(site + platform::kSeparator + "a.php", "<? ?>");
  WriteBytes(site + platform::kSeparator + "bad.php", latin1);
  WriteBytes(site + platform::kSeparator + "c.php", "<? ?>");
  WriteBytes(site + platform::kSeparator + "d.php", "<? ?>");

  const ToolRun run = RunTool({site});
  EXPECT_EQ(run.Status, 1);
  // Which script was left and why, then how many were.
  const std::string bad = site + platform::kSeparator + "bad.php";
  EXPECT_EQ(run.Err, LeftLine(bad, "it is not UTF-8; --keep-encoding converts a script in any other encoding byte "
                                   "by byte, with no byte order mark") +
                         LeftCount(1));
  EXPECT_EQ(ReadBytes(bad), latin1);
  EXPECT_FALSE(fs::exists(U8(bad + ".bak")));

  // Every other script is converted and reported.
  std::string expectedOut = Banner();
  for (const std::string& name : ListingOrder(site)) {
    if (name == "bad.php" || name.ends_with(".bak")) continue;
    const std::string path = site + platform::kSeparator + name;
    EXPECT_EQ(ReadBytes(path), kBom + "<?php ?>") << name;
    expectedOut += Lines({path + "(1)"});
  }
  EXPECT_EQ(run.Out, expectedOut);
}

TEST(Tool, LeavesTheFileUntouchedWhenNoBackupCanBeMade) {
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  WriteBytes(file, "<? ?>");
  fs::create_directories(U8(file + ".bak"));  // not even root can write a file there

  const ToolRun run = RunTool({file});
  // No line: the script is not converted.
  EXPECT_EQ(run.Out, Banner() + Lines({"No files have been modified."}));
  EXPECT_EQ(run.Err, LeftLine(file, "Cannot create file \"" + Absolute(file + ".bak") +
                                        "\". It is a link or a folder, not a backup of \"" + file +
                                        "\", and is kept: move it away, or keep the backups elsewhere with --backup-dir") +
                         LeftCount(1));
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(ReadBytes(file), "<? ?>");
  EXPECT_TRUE(fs::is_directory(U8(file + ".bak")));
}

// A script named relative to the folder the program starts in, with either
// separator, is converted, backed up and restored as one named in full.
TEST(Tool, ConvertsAScriptNamedByARelativePath) {
  ScratchDir scratch;
  fs::create_directories(U8(scratch / "sub"));
  const std::string before = "<? echo 1; ?>";
  const std::pair<std::string, std::string> cases[] = {
      // name given, file it names
      {"a.php", "a.php"},
      {"./a.php", "a.php"},
      {"sub/b.php", "sub/b.php"},
      {"./sub/../sub/b.php", "sub/b.php"},
      {std::string("sub") + platform::kSeparator + "b.php", "sub/b.php"},
  };
  for (const auto& [name, relative] : cases) {
    const std::string file = U8String(U8(scratch.Path()) / U8(relative));
    fs::remove(U8(file + ".bak"));
    WriteBytes(file, before);
    RunOptions options;
    options.Folder = scratch.Path();
    const ToolRun run = RunTool({name}, options);
    EXPECT_EQ(run.Out, Banner() + Lines({name + "(1)"})) << name;
    EXPECT_EQ(run.Err, "") << name;
    EXPECT_EQ(run.Status, 0) << name;
    EXPECT_EQ(ReadBytes(file), kBom + "<?php echo 1; ?>") << name;
    EXPECT_EQ(ReadBytes(file + ".bak"), before) << name;

    const ToolRun restore = RunTool({"--restore", name}, options);
    EXPECT_EQ(restore.Status, 0) << name << restore.Err;
    EXPECT_EQ(ReadBytes(file), before) << name;
    EXPECT_FALSE(fs::exists(U8(file + ".bak"))) << name;
  }
}

TEST(Tool, RefusesAFileOf2GiB) {
  ScratchDir scratch;
  const std::string file = scratch / "huge.php";
  WriteBytes(file, "<? ?>");
  fs::resize_file(U8(file), uint64_t{1} << 31);
  const ToolRun run = RunTool({file});
  EXPECT_EQ(run.Err, LeftLine(file, "Cannot read file \"" + Absolute(file) +
                                        "\". A file of 2 GiB or more is not converted") +
                         LeftCount(1));
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(fs::file_size(U8(file)), uint64_t{1} << 31);
}

#ifndef _WIN32
// A script that does not fit in the memory the program may have (a 32-bit
// program's address space; here a limit set on it) is named with the cause,
// and nothing is changed.
TEST(Tool, NamesAScriptTooLargeForItsMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than any such limit";
#endif
  ScratchDir scratch;
  const std::string file = scratch / "large.php";
  WriteBytes(file, "<? ?>");
  const uint64_t size = uint64_t{3} << 29;  // 1.5 GiB
  fs::resize_file(U8(file), size);
  RunOptions limited;
  limited.Prefix = {"prlimit", "--as=" + std::to_string(uint64_t{1} << 30)};
  const std::string error = "Cannot read file \"" + Absolute(file) + "\". Not enough memory to hold its " +
                            std::to_string(size) + " bytes.";
  const ToolRun run = RunTool({file}, limited);
  EXPECT_EQ(run.Out, Banner() + Lines({"No files have been modified."}));
  EXPECT_EQ(run.Err, LeftLine(file, error.substr(0, error.size() - 1)) + LeftCount(1));
  EXPECT_EQ(run.Status, 1);
  const ToolRun check = RunTool({"--check", file}, limited);
  EXPECT_NE(check.Out.find(error.substr(0, error.size() - 1)), std::string::npos) << check.Out << check.Err;
  EXPECT_EQ(check.Status, 1);
  EXPECT_EQ(fs::file_size(U8(file)), size);
  EXPECT_EQ(std::distance(fs::directory_iterator(U8(scratch.Path())), fs::directory_iterator()), 1);
}
#endif

// Scripts that are symbolic links are written through: each link stays a
// link to the same file, which gets the new text, and the backup stands
// beside the link; a link at a backup's name is neither replaced nor
// followed: its script is left, named.
// Where the system makes no links (Wine), the test command makes the same
// ones beforehand, in LARKSPAN_LINKED_TREE/scripts, which serves one run.
TEST(Tool, WritesThroughLinkedScripts) {
  const std::pair<std::string, std::string> links[] = {
      {"site/a.php", "z.txt"},             // a file in the tree
      {"site/b.php", "later.php"},         // a script the walk meets as well
      {"site/c.php", "../outside/c.txt"},  // a file outside the tree
      {"site/d.php", "chain"},             // two links in a row
      {"site/chain", "../outside/d.txt"},
      {"site/v.php", "../volume/v.txt"},   // under Wine another file system
      {"site/e.php.bak", "nowhere"},       // backups' names: a link leading nowhere,
      {"site/f.php.bak", "f.php"},         // and one leading to its own script
  };
  // The file each script leads to.
  const std::map<std::string, std::string> fileOf = {
      {"a.php", "site/z.txt"},    {"b.php", "site/later.php"}, {"later.php", "site/later.php"},
      {"c.php", "outside/c.txt"}, {"d.php", "outside/d.txt"},  {"v.php", "volume/v.txt"},
      {"e.php", "site/e.php"},    {"f.php", "site/f.php"},
  };
  ScratchDir scratch;
  const bool madeHere = CanMakeLinks(scratch);
  std::string tree = scratch.Path();
  if (!madeHere) {
    tree = LinkedTree();
    if (tree.empty()) GTEST_SKIP() << "no symbolic links here, and LARKSPAN_LINKED_TREE not made";
    tree += platform::kSeparator + std::string("scripts");
  }
  auto at = [&](std::string relative) {
    std::replace(relative.begin(), relative.end(), '/', platform::kSeparator);
    return tree + platform::kSeparator + relative;
  };
  if (madeHere) {
    for (const char* dir : {"site", "outside", "volume"}) fs::create_directories(U8(at(dir)));
    for (const auto& [name, target] : links) fs::create_symlink(U8(target).make_preferred(), U8(at(name)));
  }
  auto before = [](const std::string& file) { return "<? echo '" + file + "'; ?>"; };
  auto after = [](const std::string& file) { return kBom + "<?php echo '" + file + "'; ?>"; };
  for (const auto& [script, file] : fileOf) WriteBytes(at(file), before(file));

  // The walk meets the names in listing order; a file reached a second time
  // has nothing left to rewrite.
  const std::string site = at("site");
  std::string expectedOut = Banner();
  std::set<std::string> converted;
  std::set<std::string> names = {"a.php", "b.php",     "c.php", "d.php",     "chain", "v.php",
                                 "e.php", "e.php.bak", "f.php", "f.php.bak", "z.txt", "later.php"};
  std::map<std::string, std::string> backups;
  std::string expectedErr;
  // Wine shows a link made outside it as what it leads to, not as a link:
  // there a backup takes the dangling one's place, and the one that leads
  // to its own script is that script's second name.
  const std::set<std::string> left =
      madeHere ? std::set<std::string>{"e.php", "f.php"} : std::set<std::string>{};
  for (const std::string& name : ListingOrder(site)) {
    const auto file = fileOf.find(name);
    if (file == fileOf.end() || !converted.insert(file->second).second) continue;
    const std::string path = site + platform::kSeparator + name;
    if (left.count(name)) {
      expectedErr += LeftLine(path, "Cannot create file \"" + platform::PlaceOf(path + ".bak") +
                                        "\". It is a link or a folder, not a backup of \"" + path +
                                        "\", and is kept: move it away, or keep the backups elsewhere with --backup-dir");
      continue;
    }
    expectedOut += Lines({path + "(1)"});
    backups[name + ".bak"] = before(file->second);
    names.insert(name + ".bak");
  }

  const ToolRun run = RunTool({site});
  EXPECT_EQ(run.Out, expectedOut);
  EXPECT_EQ(run.Err, left.empty() ? "" : expectedErr + LeftCount(2));
  EXPECT_EQ(run.Status, left.empty() ? 0 : 1);
  for (const auto& [script, file] : fileOf)
    EXPECT_EQ(ReadBytes(at(file)), left.count(script) ? before(file) : after(file)) << file;
  for (const auto& [backup, bytes] : backups) EXPECT_EQ(ReadBytes(at("site/" + backup)), bytes) << backup;
  for (const auto& [name, target] : links) {
    if (name.ends_with(".bak")) continue;
    const fs::path link = U8(at(name));
    EXPECT_TRUE(fs::equivalent(link, link.parent_path() / U8(target).make_preferred())) << name;
    if (madeHere) {
      EXPECT_EQ(fs::read_symlink(link), U8(target).make_preferred()) << name;
    }
  }
  // Nothing is gone, nothing is left over.
  auto listed = [&](const std::string& dir) {
    const std::vector<std::string> order = ListingOrder(at(dir));
    return std::set<std::string>(order.begin(), order.end());
  };
  EXPECT_EQ(listed("site"), names);
  EXPECT_EQ(listed("outside"), (std::set<std::string>{"c.txt", "d.txt"}));
  EXPECT_EQ(listed("volume"), std::set<std::string>{"v.txt"});
}

#ifndef _WIN32

// Root passes permission bits: these faults are made as an unprivileged user.
RunOptions Unprivileged() {
  RunOptions options;
  options.AsNobody = geteuid() == 0;
  return options;
}

TEST(Tool, NamesAFileItCannotRead) {
  ScratchDir scratch;
  const std::string file = scratch / "secret.php";
  WriteBytes(file, "<? ?>");
  fs::permissions(U8(file), fs::perms::none);

  const ToolRun run = RunTool({file}, Unprivileged());
  EXPECT_EQ(run.Err, LeftLine(file, "Cannot open file \"" + Absolute(file) + "\". Permission denied") + LeftCount(1));
  EXPECT_EQ(run.Out, Banner() + Lines({"No files have been modified."}));
  EXPECT_EQ(run.Status, 1);
}

TEST(Tool, LeavesTheFileUntouchedInAFolderWhereNoBackupCanBeMade) {
  ScratchDir scratch;
  const std::string file = scratch / "site/a.php";
  WriteBytes(file, "<? ?>");
  fs::permissions(U8(file), fs::perms::all);
  fs::permissions(U8(scratch / "site"), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  const ToolRun run = RunTool({file}, Unprivileged());
  EXPECT_EQ(run.Err, LeftLine(file, "Cannot create file \"" + Absolute(file + ".bak") + "\". Permission denied") +
                         LeftCount(1));
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(ReadBytes(file), "<? ?>");
}

TEST(Tool, KeepsPermissionBitsOfTheRewrittenFile) {
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  WriteBytes(file, "<? ?>");
  const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_exec;
  fs::permissions(U8(file), mode);
  EXPECT_EQ(RunTool({file}).Status, 0);
  EXPECT_EQ(fs::status(U8(file)).permissions(), mode);
  EXPECT_EQ(fs::status(U8(file + ".bak")).permissions(), mode);
}

TEST(Tool, WritesThroughAFileLink) {
  ScratchDir scratch;
  WriteBytes(scratch / "real.php", "<? ?>");
  fs::create_symlink(U8(scratch / "real.php"), U8(scratch / "link.php"));
  EXPECT_EQ(RunTool({scratch / "link.php"}).Status, 0);
  EXPECT_TRUE(fs::is_symlink(U8(scratch / "link.php")));
  EXPECT_EQ(ReadBytes(scratch / "real.php"), kBom + "<?php ?>");
}

// A link at a backup's name, whatever it leads to, is no backup: it is
// neither followed nor replaced, and its script is left, named.
TEST(Tool, KeepsALinkAtABackupsNameAndLeavesItsScript) {
  for (const char* target : {"precious", "nowhere"}) {
    ScratchDir scratch;
    const std::string file = scratch / "a.php";
    WriteBytes(file, "<? ?>");
    WriteBytes(scratch / "precious", "keep");
    fs::create_symlink(U8(scratch / target), U8(file + ".bak"));
    const ToolRun run = RunTool({file});
    EXPECT_EQ(run.Status, 1) << target;
    EXPECT_NE(run.Err.find("It is a link or a folder, not a backup of"), std::string::npos) << run.Err;
    EXPECT_EQ(ReadBytes(file), "<? ?>") << target;
    EXPECT_EQ(fs::read_symlink(U8(file + ".bak")), U8(scratch / target)) << target;
    EXPECT_EQ(ReadBytes(scratch / "precious"), "keep") << target;
    EXPECT_FALSE(fs::exists(U8(scratch / "nowhere"))) << target;
  }
}

TEST(Tool, NamesAFolderItCannotListAndConvertsTheRest) {
  ScratchDir scratch;
  const std::string open = scratch / "site/open/a.php";
  const std::string hidden = scratch / "site/locked/b.php";
  WriteBytes(open, "<? ?>");
  WriteBytes(hidden, "<? ?>");
  for (const char* dir : {"site", "site/open"}) fs::permissions(U8(scratch / dir), fs::perms::all);
  fs::permissions(U8(open), fs::perms::all);
  fs::permissions(U8(scratch / "site/locked"), fs::perms::owner_all);
  RunOptions nobody = Unprivileged();
  nobody.Prefix = {"ls", scratch / "site/locked"};
  ASSERT_NE(RunTool({}, nobody).Status, 0) << "the folder can still be listed";

  const ToolRun run = RunTool({scratch / "site"}, Unprivileged());
  EXPECT_EQ(run.Out, Banner() + Lines({open + "(1)"}));
  // Named, as what a conversion leaves, so that a site is never taken for
  // converted whole when it is not.
  EXPECT_EQ(run.Err, LeftLine(scratch / "site/locked/", "Cannot list folder \"" + scratch / "site/locked/" +
                                                          "\". Permission denied") +
                         LeftCount(1));
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(ReadBytes(hidden), "<? ?>");
}

TEST(Tool, GoesOnPastAFileThatIsGoneWhenItIsRead) {
  ScratchDir scratch;
  // Listed, but nothing to open: as if the file vanished after the listing.
  fs::create_directories(U8(scratch / "site"));
  fs::create_symlink(U8(scratch / "nowhere.php"), U8(scratch / "site/gone.php"));
  const ToolRun run = RunTool({scratch / "site"});
  EXPECT_EQ(run.Err, LeftLine(scratch / "site/gone.php", "The specified file was not found") + LeftCount(1));
  EXPECT_EQ(run.Status, 1);
}

TEST(Tool, KeepsTheFileWholeWhenWritingItFails) {
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  const std::string text = "<? echo 1; ?>" + std::string(200, 'x');
  WriteBytes(file, text);
  // Files may grow to just past the old size: the new text (three bytes of
  // mark and three of "php" longer) does not fit.
  RunOptions limited;
  limited.Prefix = {"prlimit", "--fsize=" + std::to_string(text.size() + 2)};

  const ToolRun run = RunTool({file}, limited);
  // Data that cannot be written ends the run; the script is not reported,
  // and its backup is taken away again.
  EXPECT_EQ(run.Out, Banner());
  EXPECT_EQ(run.Err, ErrorReport("EWriteError", "Stream write error."));
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(ReadBytes(file), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(U8(scratch.Path())), fs::directory_iterator()), 1);

  // With an option of the tool's own, the report is followed by what was
  // converted before and the restore that puts it back.
  WriteBytes(scratch / "site/a.php", "<? ?>");
  WriteBytes(scratch / "site/b.php", text);
  const ToolRun own = RunTool({"--jobs=1", scratch / "site"}, limited);
  EXPECT_EQ(own.Err, ErrorReport("EWriteError", "Stream write error.") +
                         Lines({"1 script was converted before it; larkspan --restore " + scratch / "site" +
                                " puts it back."}));
  EXPECT_EQ(own.Status, 1);
  EXPECT_EQ(ReadBytes(scratch / "site/b.php"), text);
  EXPECT_EQ(RunTool({"--restore", scratch / "site"}).Status, 0);
  EXPECT_EQ(ReadBytes(scratch / "site/a.php"), "<? ?>");
}

TEST(Tool, WalksALinkCycleOnce) {
  ScratchDir scratch;
  WriteBytes(scratch / "site/sub/a.php", "<? ?>");
  fs::create_directory_symlink(U8(scratch / "site"), U8(scratch / "site/sub/up"));
  const ToolRun run = RunTool({scratch / "site"});
  EXPECT_EQ(run.Out, Banner() + Lines({scratch / "site/sub/a.php(1)"}));
  EXPECT_EQ(run.Status, 0);
}

TEST(Tool, ConvertsAtTheBottomOfATree2000FoldersDeep) {
  ScratchDir scratch;
  // One level at a time: the whole path is close to what the system takes.
  std::string relative;
  int dir = open(scratch.Path().c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < 2000; ++level) {
    ASSERT_EQ(mkdirat(dir, "d", 0755), 0) << level;
    const int inner = openat(dir, "d", O_RDONLY | O_DIRECTORY);
    close(dir);
    dir = inner;
    relative += "d/";
  }
  const int fd = openat(dir, "x.php", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(fd, "<? ?>", 5), 5);
  close(fd);
  close(dir);
  const std::string file = scratch / (relative + "x.php");
  WriteBytes(scratch / "d/y.php", "<? ?>");

  // With the open files a user gets by default, far fewer than the levels.
  RunOptions fewFiles;
  fewFiles.Prefix = {"prlimit", "--nofile=256"};
  const ToolRun run = RunTool({scratch.Path()}, fewFiles);
  EXPECT_NE(run.Out.find(Lines({file + "(1)"})), std::string::npos);
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(ReadBytes(file), kBom + "<?php ?>");
  EXPECT_EQ(ReadBytes(scratch / "d/y.php"), kBom + "<?php ?>");
}

TEST(Tool, ReportsAFailedWriteOfStandardOutput) {
  ScratchDir scratch;
  const std::pair<RunOptions::Stdout, std::string> cases[] = {
      {RunOptions::Stdout::DiskFull, "I/O error 28."},  // the last write, at the very end
      {RunOptions::Stdout::Closed, "I/O error 105."},
  };
  for (const auto& [output, message] : cases) {
    RunOptions options;
    options.Output = output;
    const ToolRun run = RunTool({scratch.Path()}, options);
    EXPECT_EQ(run.Err, ErrorReport("EInOutError", message));
    EXPECT_EQ(run.Status, 1);
  }
}

// A report that cannot be written midway ends the run, with backups and
// without: no script it converted is named as left, the count it gives is
// of the scripts converted, and every other script is as it was.
TEST(Tool, EndsAtAFailedWriteOfStandardOutputMidway) {
  for (const char* backups : {"--no-backup", "--backup-dir=bk"}) {
    ScratchDir scratch;
    const std::string old = "<? echo 1; ?>\n";
    for (int i = 0; i < 300; ++i) WriteBytes(scratch / ("site/" + std::to_string(i) + ".php"), old);
    RunOptions options;
    options.Output = RunOptions::Stdout::DiskFull;
    options.Folder = scratch.Path();
    const ToolRun run = RunTool({backups, "site"}, options);
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_NE(run.Err.find("I/O error 28"), std::string::npos) << run.Err;
    int converted = 0;
    for (int i = 0; i < 300; ++i) {
      const std::string path = "site/" + std::to_string(i) + ".php";
      const std::string now = ReadBytes(scratch / path);
      if (now != old) {
        EXPECT_EQ(now, "\xEF\xBB\xBF<?php echo 1; ?>\n");
        EXPECT_EQ(run.Err.find(path + ": not converted"), std::string::npos) << run.Err;
        ++converted;
      }
    }
    EXPECT_GT(converted, 0) << backups;
    EXPECT_NE(run.Err.find(std::to_string(converted) + " scripts were converted before it"), std::string::npos)
        << backups << ": " << converted << "\n" << run.Err;
  }
}

// A reader that quit (head, less) ends a check or a diff quietly, with the
// status a shell shows for a program such a pipe ended; a conversion goes
// on to its end without printing, and says so.
TEST(Tool, EndsQuietlyWhenTheReaderOfItsOutputQuits) {
  ScratchDir scratch;
  for (int i = 0; i < 50; ++i) WriteBytes(scratch / ("site/" + std::to_string(i) + ".php"), "<? echo 1; ?>\n");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--check", scratch.Path()}, {"--diff", scratch.Path()}}) {
    RunOptions options;
    options.Output = RunOptions::Stdout::BrokenPipe;
    const ToolRun run = RunTool(arguments, options);
    EXPECT_EQ(run.Err, "") << ::testing::PrintToString(arguments);
    EXPECT_EQ(run.Status, 141) << ::testing::PrintToString(arguments);
  }
  RunOptions options;
  options.Output = RunOptions::Stdout::BrokenPipe;
  const ToolRun run = RunTool({scratch.Path()}, options);
  EXPECT_EQ(run.Status, 0);
  EXPECT_TRUE(run.Err.starts_with(Lines({"The reader of standard output quit; the run went on to its end without "
                                         "printing.",
                                         "Converted 50 of 50 scripts (50 tags); backups beside each as .bak; undo: "
                                         "larkspan --restore " + scratch.Path()})))
      << run.Err;
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(ReadBytes(scratch / ("site/" + std::to_string(i) + ".php")), kBom + "<?php echo 1; ?>\n");
}

#endif

}  // namespace
