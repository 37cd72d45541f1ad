/*
 * Builds small trees in scratch directories, walks them through the real file system, and compares
 * the paths handed to the callback with expected ones. Order is checked against a separate
 * recursive listing, while the link and journal tests sort the results first and so check only
 * which entries arrive. Both sides must spell paths identically, since they are compared as plain
 * strings.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/file_system.h"
#include "platform/platform.h"
#include "tests/helpers.h"
#include "walk/walk.h"

namespace {

const std::string kSep(1, platform::kSeparator);

std::vector<std::string> Walk(const std::string& path) {
  std::vector<std::string> visited;
  platform::SystemFileSystem files;
  WalkPath(path, files, [&](const std::string& file) { visited.push_back(file); });
  return visited;
}

// What a depth-first walk in listing order must give, worked out from an
// independent listing.
void ExpectedWalk(const std::string& dirPath, std::vector<std::string>& out) {
  // Names are appended directly, so dirPath must already end in a separator; the recursive call
  // and the test both add kSep.
  for (const std::string& name : ListingOrder(dirPath)) {
    const std::string path = dirPath + name;
    if (fs::is_directory(U8(path)))
      ExpectedWalk(path + kSep, out);
    else
      out.push_back(path);
  }
}

TEST(WalkPath, VisitsAFileTargetAsItIs) {
  ScratchDir scratch;
  const std::string file = scratch / "notes.txt";
  WriteBytes(file, "x");
  EXPECT_EQ(Walk(file), std::vector<std::string>{file});
  // Not there at all: still handed on, for the conversion to judge.
  EXPECT_EQ(Walk(scratch / "gone.php"), std::vector<std::string>{scratch / "gone.php"});
}

TEST(WalkPath, GoesDepthFirstInListingOrderThroughEveryName) {
  ScratchDir scratch;
  for (const char* name : {"b.php", "a.txt", "sub/c.php", "sub/deeper/d.php", "sub/e.inc", ".htaccess",
                           ".git/config", ".hidden/x.php", "z/y.php", "no-extension"})
    WriteBytes(scratch / name, "<? ?>");
  // Adds no path to the expected list, so the walk must pass through an empty folder without
  // reporting it.
  fs::create_directories(U8(scratch / "empty"));

  std::vector<std::string> expected;
  ExpectedWalk(scratch.Path() + kSep, expected);
  // One for each name written above; it keeps the comparisons below from passing on two empty
  // lists.
  EXPECT_EQ(expected.size(), 10u);
  EXPECT_EQ(Walk(scratch.Path()), expected);
  // A trailing separator is not doubled.
  EXPECT_EQ(Walk(scratch.Path() + kSep), expected);
}

TEST(WalkPath, FollowsDirectoryLinksButNeverBackIntoTheWalk) {
  ScratchDir scratch;
  if (!CanMakeLinks(scratch)) GTEST_SKIP() << "no symbolic links here";
  WriteBytes(scratch / "site/a.php", "");
  WriteBytes(scratch / "elsewhere/b.php", "");
  fs::create_directory_symlink(U8(scratch / "elsewhere"), U8(scratch / "site/linked"));
  fs::create_directory_symlink(U8(scratch / "site"), U8(scratch / "site/loop"));
  // Its target is not created; the link's own path is still expected, as a file's would be.
  fs::create_directory_symlink(U8(scratch / "nowhere"), U8(scratch / "site/dangling"));

  std::vector<std::string> visited = Walk(scratch / "site");
  std::sort(visited.begin(), visited.end());
  const std::string site = scratch / "site";
  EXPECT_EQ(visited, (std::vector<std::string>{site + kSep + "a.php", site + kSep + "dangling",
                                               site + kSep + "linked" + kSep + "b.php"}));
}

// A journal of a stopped rewrite is looked for beside a script only where
// the listing of its folder showed one, or where no listing was read.
TEST(WalkPaths, SaysWhichFilesMayHaveAJournalBeside) {
  ScratchDir scratch;
  for (const char* name : {"site/a/x.php", "site/a/x.php.larkspan-undo", "site/b/y.php", "z.php"})
    WriteBytes(scratch / name, "<? ?>");
  platform::SystemFileSystem files;
  std::vector<std::pair<std::string, bool>> seen;
  WalkPaths({GivenPath{scratch / "site", false}, GivenPath{scratch / "z.php", false}}, WalkSettings(), files,
            [&](WalkEntry&& entry) {
              // Cutting off the scratch path leaves the leading separator, as in kSep + "z.php".
              seen.emplace_back(entry.Path.substr(scratch.Path().size()), entry.MayHaveJournal);
            });
  std::sort(seen.begin(), seen.end());
  const std::vector<std::pair<std::string, bool>> expected = {
      {kSep + "site" + kSep + "a" + kSep + "x.php", true},
      {kSep + "site" + kSep + "b" + kSep + "y.php", false},
      {kSep + "z.php", true},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
