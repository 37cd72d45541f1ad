// Links in a tree that another user can write, met by a run as root: a link
// is followed only when root made it or whoever made it owns what it leads
// to, and a folder swapped for a link during the walk leads nowhere else.

#ifndef _WIN32

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "tests/helpers.h"

namespace {

constexpr uid_t kNobody = 65534;
const std::string kBom = "\xEF\xBB\xBF";
const std::string kScript = "<? echo 1; ?>";
const std::string kConverted = kBom + "<?php echo 1; ?>";

#define REQUIRE_ROOT()                                                              \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make links owned by nobody"

void Own(const std::string& path, uid_t owner) { ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path; }

void Link(const std::string& target, const std::string& at, uid_t owner) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  Own(at, owner);
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A web root that nobody owns, a folder of root's that only root may enter
// with a script only root may read, and a folder of nobody's own.
struct Site {
  ScratchDir scratch;
  std::string web = scratch / "web";
  std::string secret = scratch / "private/secret.php";
  std::string own = scratch / "shared/own.php";
  std::string plain = web + "/plain.php";

  Site() {
    WriteBytes(secret, kScript);
    ::chmod(secret.c_str(), 0600);
    ::chmod((scratch / "private").c_str(), 0700);
    WriteBytes(own, kScript);
    Own(scratch / "shared", kNobody);
    Own(own, kNobody);
    WriteBytes(plain, kScript);
    Own(web, kNobody);
    Own(plain, kNobody);
  }
};

struct LinkCase {
  const char* Name;
  bool ToFolder;      // the link leads to the folder holding the script
  uid_t LinkOwner;
  bool ToRootsFile;   // root's private script, or else nobody's
  bool Followed;
};

const LinkCase kLinkCases[] = {
    {"nobody's link to root's script", false, kNobody, true, false},
    {"root's link to root's script", false, 0, true, true},
    {"nobody's link to nobody's script", false, kNobody, false, true},
    {"nobody's link to root's folder", true, kNobody, true, false},
    {"root's link to root's folder", true, 0, true, true},
    {"nobody's link to nobody's folder", true, kNobody, false, true},
};

TEST(RootLinks, FollowsALinkOnlyWhenRootOrTheOwnerOfItsTargetMadeIt) {
  REQUIRE_ROOT();
  for (const LinkCase& c : kLinkCases) {
    SCOPED_TRACE(c.Name);
    Site site;
    const std::string target = c.ToRootsFile ? site.secret : site.own;
    const std::string folder = fs::path(target).parent_path().string();
    const std::string link = site.web + (c.ToFolder ? "/lib" : "/x.php");
    Link(c.ToFolder ? folder : target, link, c.LinkOwner);
    const std::string shown = c.ToFolder ? link + "/" + fs::path(target).filename().string() : link;
    const std::vector<std::string> before = Names(folder);

    const ToolRun run = RunTool({site.web});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(ReadBytes(site.plain), kConverted) << "the run goes on";
    if (c.Followed) {
      EXPECT_EQ(run.Err, "");
      EXPECT_NE(run.Out.find(Lines({shown + "(1)"})), std::string::npos) << run.Out;
      EXPECT_EQ(ReadBytes(target), kConverted);
      continue;
    }
    const std::string why = std::string("not followed: a link owned by 65534 to a ") +
                            (c.ToFolder ? "folder" : "file") + " of 0";
    EXPECT_EQ(run.Err, Lines({link + ": " + why}));
    EXPECT_EQ(run.Out.find(shown), std::string::npos) << run.Out;
    EXPECT_EQ(ReadBytes(target), kScript);
    EXPECT_EQ(Names(folder), before) << "no backup beside the target";
    EXPECT_FALSE(fs::exists(fs::symlink_status(link + ".bak")));
    EXPECT_TRUE(fs::is_symlink(link));

    // A check lists it among what it could not read, and fails.
    const ToolRun check = RunTool({"--check", site.web});
    EXPECT_EQ(check.Status, 1);
    EXPECT_EQ(check.Out, Lines({link + ": error: " + why}));
    // So does a path given through it.
    const ToolRun given = RunTool({"--", shown});
    EXPECT_EQ(given.Status, 0);
    EXPECT_TRUE(given.Err.starts_with(Lines({shown + ": " + why}))) << given.Err;
    EXPECT_EQ(ReadBytes(target), kScript);
  }
}

// A folder listed as a folder and then swapped for nobody's link to root's
// folder, just before the walk or a read gets to it.
TEST(RootLinks, NoticesAFolderSwappedForALinkOnceListed) {
  REQUIRE_ROOT();
  Site site;
  WriteBytes(site.web + "/d/a.php", kScript);
  platform::Folder web(site.web + "/");
  ASSERT_TRUE(web.IsOpen());
  bool listedAsFolder = false;
  {
    platform::DirSearch search(web);
    for (platform::DirEntry entry; search.Next(entry);)
      if (entry.Name == "d") listedAsFolder = entry.IsDirectory && entry.NotFollowed.empty();
  }
  EXPECT_TRUE(listedAsFolder);
  fs::rename(site.web + "/d", site.web + "/d.old");
  Link("../private", site.web + "/d", kNobody);
  WriteBytes(site.scratch / "private/a.php", kScript);

  platform::Folder d(web, "d", site.web + "/d/");
  EXPECT_FALSE(d.IsOpen());
  EXPECT_EQ(d.NotFollowed(), "not followed: a link owned by 65534 to a folder of 0");
  try {
    platform::SourceFile file(site.web + "/d/a.php");
    ADD_FAILURE() << "opened through nobody's link";
  } catch (const platform::Error& error) {
    EXPECT_NE(error.Message().find("Not followed: a link owned by 65534 to a folder of 0"), std::string::npos)
        << error.Message();
  }
}

// A tree whose folder d another thread keeps swapping for nobody's link to
// root's folder and back while the program runs. Root's scripts there have
// their tag on line 3, the tree's on line 1.
class SwappedFolder {
 public:
  static constexpr int kFiles = 20;

  SwappedFolder() {
    for (int i = 0; i < kFiles; ++i) WriteBytes(hidden_ + Name(i), "\n\n" + kScript);
    before_ = Names(hidden_);
  }

  ToolRun RunWhileSwapping(const std::vector<std::string>& arguments) {
    // The folder back at its name, the link at its own.
    if (fs::is_symlink(fs::symlink_status(d_))) ::renameat2(AT_FDCWD, d_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
    for (int i = 0; i < kFiles; ++i) WriteBytes(d_ + Name(i), kScript);
    Own(d_, kNobody);
    // The link is nobody's from the start: made aside, then moved in.
    if (!fs::is_symlink(fs::symlink_status(link_))) Link("../private", link_, kNobody);
    std::atomic<bool> stop = false;
    // The folder and the link change places in one step, again and again:
    // no timing skill needed.
    std::thread swapper([&] {
      while (!stop) {
        ::renameat2(AT_FDCWD, d_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
        std::this_thread::yield();
      }
    });
    const ToolRun run = RunTool(arguments);
    stop = true;
    swapper.join();
    return run;
  }

  // Whether root's folder holds what it held, byte for byte.
  bool Untouched() const {
    for (int i = 0; i < kFiles; ++i)
      if (ReadBytes(hidden_ + Name(i)) != "\n\n" + kScript) return false;
    return Names(hidden_) == before_;
  }

  // What changed in root's folder, for a failure's message.
  std::string Listing() const {
    std::string out;
    for (const std::string& name : Names(hidden_)) {
      const auto was = std::find(before_.begin(), before_.end(), name);
      if (was == before_.end())
        out += name + " made\n";
      else if (name != "secret.php" && ReadBytes(hidden_ + "/" + name) != "\n\n" + kScript)
        out += name + " changed\n";
    }
    return out;
  }

  const std::string& Web() const { return site_.web; }
  std::string Scratch(const std::string& name) const { return site_.scratch / name; }

 private:
  static std::string Name(int i) { return "/f" + std::to_string(i) + ".php"; }

  Site site_;
  std::string d_ = site_.web + "/d";
  std::string link_ = site_.web + "/d.link";
  std::string hidden_ = site_.scratch / "private";
  std::vector<std::string> before_;
};

// What the walk lists and what is read: never a script of root's folder.
TEST(RootLinks, NeverReadsThroughAFolderSwappedForALinkDuringTheWalk) {
  REQUIRE_ROOT();
  SwappedFolder tree;
  // Every other run reaches the tree through root's own link, which each
  // path read then goes through.
  const std::string viaLink = tree.Scratch("site");
  Link(tree.Web(), viaLink, 0);
  for (int round = 0; round < 60; ++round) {
    const ToolRun run = tree.RunWhileSwapping({"--check", round % 2 ? viaLink : tree.Web()});
    ASSERT_EQ(run.Out.find(":3:1:"), std::string::npos) << "round " << round << "\n" << run.Out;
    ASSERT_TRUE(tree.Untouched());
  }
}

// The rewrite works in the folder it opened each script from: the new
// text, the backup and the removal of a stopped run's name never reach
// root's folder, however often the swap lands between two steps.
TEST(RootLinks, NeverRewritesThroughAFolderSwappedForALinkDuringTheWalk) {
  REQUIRE_ROOT();
  SwappedFolder tree;
  for (int round = 0; round < 150; ++round) {
    const ToolRun run = tree.RunWhileSwapping(
        round % 2 ? std::vector<std::string>{tree.Web()}
                  : std::vector<std::string>{"--backup-dir=" + tree.Scratch("bak"), tree.Web()});
    ASSERT_TRUE(tree.Untouched()) << "round " << round << "\n" << tree.Listing() << run.Out << run.Err;
  }
}

// Deep down the walk lets go of a folder while it is below it, and takes it
// up again from there: only while it is still the folder it let go of.
TEST(RootLinks, TakesUpAFolderLetGoOnlyWhileItIsTheSame) {
  ScratchDir scratch;
  WriteBytes(scratch / "web/d/a.php", kScript);
  WriteBytes(scratch / "web/b.php", kScript);
  fs::create_directory(scratch / "elsewhere");
  platform::Folder web(scratch / "web/");
  platform::Folder d(web, "d", scratch / "web/d/");
  ASSERT_TRUE(d.IsOpen());
  ASSERT_TRUE(web.Suspend(d));
  ASSERT_TRUE(web.Resume(d));
  std::vector<std::string> names;
  {
    platform::DirSearch search(web);
    for (platform::DirEntry entry; search.Next(entry);) names.push_back(entry.Name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "b.php", "d"}));

  ASSERT_TRUE(web.Suspend(d));
  fs::rename(scratch / "web/d", scratch / "elsewhere/d");
  EXPECT_FALSE(web.Resume(d));
}

// A backup folder that another account can write, with that account's link
// in it where the run would make or use a folder: the run makes no folder
// and no backup through it, and a restore removes no folder through it.
// Root's own link there is followed.
TEST(RootLinks, NeverBacksUpThroughALinkAnotherAccountPutInTheBackupFolder) {
  REQUIRE_ROOT();
  for (const uid_t linkOwner : {kNobody, uid_t{0}}) {
    SCOPED_TRACE(linkOwner);
    Site site;
    WriteBytes(site.web + "/sub/x.php", kScript);
    WriteBytes(site.web + "/sub/deeper/y.php", kScript);
    const std::string bak = site.scratch / "bak";
    const std::string elsewhere = site.scratch / "private";
    fs::create_directories(bak);
    Own(bak, kNobody);
    Link(elsewhere, bak + "/sub", linkOwner);
    const std::vector<std::string> before = Names(elsewhere);

    const ToolRun run = RunTool({"--backup-dir=" + bak, site.web});
    if (linkOwner == 0) {
      EXPECT_EQ(run.Status, 0) << run.Err;
      EXPECT_EQ(ReadBytes(elsewhere + "/x.php"), kScript);
      EXPECT_EQ(ReadBytes(elsewhere + "/deeper/y.php"), kScript);
      continue;
    }
    EXPECT_EQ(run.Status, 1);
    EXPECT_NE(run.Err.find("Cannot create file \"" + bak + "/sub"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("Not followed: a link owned by 65534 to a folder of 0"), std::string::npos) << run.Err;
    EXPECT_EQ(Names(elsewhere), before) << "nothing made there";
    EXPECT_EQ(ReadBytes(site.web + "/sub/x.php"), kScript);
    EXPECT_EQ(ReadBytes(site.web + "/sub/deeper/y.php"), kScript);

    // A folder the restore emptied is removed by its path: never one the
    // link leads to.
    fs::create_directories(elsewhere + "/empty");
    EXPECT_FALSE(platform::RemoveFolderIfEmpty(bak + "/sub/empty"));
    EXPECT_TRUE(fs::is_directory(elsewhere + "/empty"));
  }
}

// A script others may not read for its folder alone, backed up into
// folders the run makes: those keep others out in its place.
TEST(RootLinks, BackupFoldersTheRunMakesAreItsUsersAlone) {
  ScratchDir scratch;
  const std::string hidden = scratch / "private";
  WriteBytes(hidden + "/a.php", kScript);
  WriteBytes(hidden + "/sub/b.php", kScript);
  ::chmod((hidden + "/a.php").c_str(), 0644);
  ::chmod(hidden.c_str(), 0700);
  const std::string backups = scratch / "backups/run";
  const ToolRun run = RunTool({"--backup-dir=" + backups, hidden});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadBytes(backups + "/sub/b.php"), kScript);
  for (const std::string& folder : {scratch / "backups", backups, backups + "/sub"})
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  if (::geteuid() == 0) {
    RunOptions asNobody;
    asNobody.AsNobody = true;
    const ToolRun peek = RunTool({"--check", "--", backups + "/a.php"}, asNobody);
    EXPECT_EQ(peek.Status, 1);
    EXPECT_NE(peek.Out.find(": error: "), std::string::npos) << peek.Out;
  }
}

}  // namespace

#endif
