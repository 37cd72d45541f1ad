// What a rewrite keeps and what an interruption leaves: backups made by
// link, files with other names, extended attributes, and runs stopped at
// any moment.

#include <gtest/gtest.h>

#include "tests/helpers.h"

namespace {

const std::string kBomText = "\xEF\xBB\xBF";

// Where backups bear a run's mark (Linux), a file put at a backup's place
// by hand is never taken for one, whatever its bytes; where none is kept
// (Windows), one that holds an older text of the script is.
#ifdef _WIN32
constexpr bool kMarks = false;
#else
constexpr bool kMarks = true;
#endif

// On both systems: what stands at a backup's place is never replaced; a
// file that is no backup of the script stops it, and so does one no run
// made where backups are marked.
TEST(Safety, KeepsWhatStandsAtTheBackupsPlaceUnlessItIsTheScriptsOwn) {
  const std::string original = "<? echo 6; ?> <?= $a ?>";
  const std::string converted = kBomText + "<?php echo 6; ?> <?php echo  $a ; ?>";
  struct Case {
    std::string name;
    std::string script;      // before the run
    std::string bak;         // at the backup's place before the run
    std::vector<std::string> options;
    int status;
    std::string scriptAfter;
  };
  const Case cases[] = {
      // Another file of the site: both are left as they are.
      {"unrelated", original, "an older version of the page", {}, 1, original},
      // The script's own bytes: nothing is lost either way.
      {"same bytes", original, original, {}, kMarks ? 1 : 0, kMarks ? original : converted},
      // What an earlier run would have kept, then converted again with
      // --exact.
      {"original", kBomText + "<?php a(); ?><?echo 1; ?>", "<? a(); ?><?echo 1; ?>", {"--exact"}, kMarks ? 1 : 0,
       kMarks ? kBomText + "<?php a(); ?><?echo 1; ?>" : kBomText + "<?php a(); ?><?php echo 1; ?>"},
  };
  for (const Case& c : cases) {
    ScratchDir scratch;
    const std::string file = scratch / "a.php";
    WriteBytes(file, c.script);
    WriteBytes(file + ".bak", c.bak);
    std::vector<std::string> arguments = c.options;
    arguments.push_back(file);
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.Status, c.status) << c.name << run.Err;
    if (c.status != 0) {
      EXPECT_NE(run.Err.find("\"" + file + "\""), std::string::npos) << c.name << run.Err;
      EXPECT_NE(run.Err.find("a.php.bak\""), std::string::npos) << c.name << run.Err;
    }
    EXPECT_EQ(ReadBytes(file), c.scriptAfter) << c.name;
    EXPECT_EQ(ReadBytes(file + ".bak"), c.bak) << c.name;
    for (const auto& entry : fs::directory_iterator(U8(scratch.Path())))
      EXPECT_EQ(U8String(entry.path().filename()).find(".larkspan"), std::string::npos) << c.name;
  }
}

}  // namespace

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <fstream>
#include <map>
#include <random>
#include <thread>

extern char** environ;

namespace {

const std::string kBom = "\xEF\xBB\xBF";

struct stat Stat(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(Safety, BacksUpByLinkKeepingTheFileAsItWas) {
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  WriteBytes(file, "<? echo 1; ?>");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  const struct stat before = Stat(file);

  ASSERT_EQ(RunTool({file}).Status, 0);
  // The backup is the old file itself: same inode, same times.
  const struct stat backup = Stat(file + ".bak");
  EXPECT_EQ(backup.st_ino, before.st_ino);
  EXPECT_EQ(backup.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(backup.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(backup.st_nlink, 1u);
  EXPECT_EQ(ReadBytes(file + ".bak"), "<? echo 1; ?>");
  // The new file is another one, with the old one's mode and owner.
  const struct stat after = Stat(file);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(after.st_uid, 65534u);
  }
  EXPECT_EQ(ReadBytes(file), kBom + "<?php echo 1; ?>");
}

TEST(Safety, CopiesTheBackupWhereNoLinkCanBeMade) {
  ScratchDir scratch;
  // A script on another file system, reached through a link in the tree.
  const std::string elsewhere = "/dev/shm/larkspan-test-" + std::to_string(::getpid()) + ".php";
  WriteBytes(elsewhere, "<? echo 2; ?>");
  if (!fs::exists(elsewhere) || Stat(elsewhere).st_dev == Stat(scratch.Path()).st_dev) {
    fs::remove(elsewhere);
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  fs::create_symlink(elsewhere, scratch / "a.php");

  const ToolRun run = RunTool({scratch / "a.php"});
  const std::string elsewhereAfter = ReadBytes(elsewhere);
  fs::remove(elsewhere);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(elsewhereAfter, kBom + "<?php echo 2; ?>");
  EXPECT_EQ(ReadBytes(scratch / "a.php.bak"), "<? echo 2; ?>");
  EXPECT_FALSE(fs::is_symlink(scratch / "a.php.bak"));
}

TEST(Safety, RewritesAFileWithOtherNamesInPlace) {
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  const std::string other = scratch / "other/name.php";
  WriteBytes(file, "<? echo 3; ?>");
  fs::create_directories(scratch / "other");
  fs::create_hard_link(file, other);

  ASSERT_EQ(RunTool({file}).Status, 0);
  EXPECT_EQ(ReadBytes(file), kBom + "<?php echo 3; ?>");
  EXPECT_EQ(ReadBytes(other), kBom + "<?php echo 3; ?>");
  EXPECT_EQ(Stat(file).st_ino, Stat(other).st_ino);
  EXPECT_EQ(ReadBytes(file + ".bak"), "<? echo 3; ?>");
  EXPECT_EQ(Stat(file + ".bak").st_nlink, 1u);
}

// A run stopped between giving the file its backup name and replacing it
// leaves two names of one file; the next run must not write it in place.
TEST(Safety, FinishesWhatAnInterruptedRunLeftLinked) {
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  WriteBytes(file, "<? echo 4; ?>");
  fs::create_hard_link(file, file + ".bak");

  ASSERT_EQ(RunTool({file}).Status, 0);
  EXPECT_EQ(ReadBytes(file), kBom + "<?php echo 4; ?>");
  EXPECT_EQ(ReadBytes(file + ".bak"), "<? echo 4; ?>");
}

TEST(Safety, KeepsExtendedAttributesAndAcls) {
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  WriteBytes(file, "<? echo 5; ?>");
  if (::setxattr(file.c_str(), "user.larkspan", "kept", 4, 0) != 0) GTEST_SKIP() << "no user attributes here";
  const std::string setfacl = "setfacl -m u:nobody:rw " + file;
  ASSERT_EQ(std::system(setfacl.c_str()), 0) << "setfacl (package acl) is needed";

  ASSERT_EQ(RunTool({file}).Status, 0);
  char value[16] = {};
  EXPECT_EQ(::getxattr(file.c_str(), "user.larkspan", value, sizeof value), 4);
  EXPECT_EQ(std::string(value), "kept");
  const std::string acl = scratch / "acl";
  ASSERT_EQ(std::system(("getfacl -c " + file + " > " + acl).c_str()), 0);
  EXPECT_NE(ReadBytes(acl).find("user:nobody:rw-"), std::string::npos) << ReadBytes(acl);
}

// --- Interruptions ---------------------------------------------------------

using Tree = std::map<std::string, std::string>;  // relative path: bytes

Tree ReadTree(const std::string& dir) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) tree[fs::relative(entry.path(), dir).string()] = ReadBytes(entry.path().string());
  return tree;
}

bool IsTemporary(const std::string& path) { return fs::path(path).filename().string().starts_with(".larkspan-"); }

pid_t StartTool(const std::string& dir, const std::vector<std::string>& options = {}) {
  const std::string tool = (fs::read_symlink("/proc/self/exe").parent_path() / "larkspan").string();
  std::vector<std::string> words = {tool};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(dir);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A few hundred scripts, small and large, most with tags to rewrite.
void MakeSite(const std::string& dir) {
  std::mt19937 random(10);
  for (int i = 0; i < 300; ++i) {
    std::string text;
    const size_t size = i % 50 == 0 ? (1u << 19) + random() % (1u << 20) : 200 + random() % 20000;
    while (text.size() < size) {
      switch (random() % 4) {
        case 0: text += "<p>Some text of a page, and more of it.</p>\n"; break;
        case 1: text += i % 3 ? "<? echo $a; ?>\n" : "<?php echo $a; ?>\n"; break;
        case 2: text += "<?= $b ?>\n"; break;
        default: text += "<table><tr><td>cell</td></tr></table>\n"; break;
      }
    }
    WriteBytes(dir + "/d" + std::to_string(i % 10) + "/s" + std::to_string(i) + ".php", text);
  }
}

TEST(Safety, LeavesEveryFileWholeWhenStoppedAtAnyMoment) {
  ScratchDir scratch;
  const std::string original = scratch / "original";
  const std::string expected = scratch / "expected";
  const std::string work = scratch / "work";
  MakeSite(original);
  // The longest of a few runs: a loaded machine makes some slower.
  auto runTime = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 3; ++i) {
    fs::remove_all(expected);
    fs::copy(original, expected, fs::copy_options::recursive);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Wait(StartTool(expected)), 0);
    runTime = std::max(runTime, std::chrono::steady_clock::now() - start);
  }
  const Tree before = ReadTree(original);
  const Tree after = ReadTree(expected);

  // One thread or several reading ahead, with or without backups.
  const std::vector<std::string> variants[] = {{}, {"--jobs=1"}, {"--jobs=4"}, {"--no-backup"}};
  std::mt19937 random(20261215);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  int rounds = 0;
  int stoppedMidway = 0;
  for (; rounds < 40 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    fs::remove_all(work);
    fs::copy(original, work, fs::copy_options::recursive);
    const int signal = random() % 2 ? SIGINT : SIGKILL;
    const std::vector<std::string>& options = variants[random() % std::size(variants)];
    const bool backups = options.empty() || options[0] != "--no-backup";
    const auto delay = runTime * (random() % 1000) / 900;
    const pid_t pid = StartTool(work, options);
    std::this_thread::sleep_for(delay);
    ::kill(pid, signal);
    const int status = Wait(pid);
    const std::string where = "round " + std::to_string(rounds) + (signal == SIGINT ? ", SIGINT " : ", SIGKILL ") +
                              ::testing::PrintToString(options);
    if (signal == SIGINT) {
      ASSERT_TRUE(status == 0 || status == 128 + SIGINT) << where << ": status " << status;
    }

    // Every script is its old bytes or its new text; every backup holds the
    // old bytes; after SIGINT no temporary is left.
    int converted = 0;
    for (const auto& [path, bytes] : ReadTree(work)) {
      if (IsTemporary(path)) {
        ASSERT_EQ(signal, SIGKILL) << where << ": " << path << " left";
      } else if (path.ends_with(".bak")) {
        ASSERT_TRUE(backups) << where << ": " << path;
        ASSERT_EQ(bytes, before.at(path.substr(0, path.size() - 4))) << where << ": " << path;
      } else {
        ASSERT_TRUE(bytes == before.at(path) || bytes == after.at(path)) << where << ": " << path;
        converted += bytes != before.at(path);
      }
    }
    stoppedMidway += converted > 0 && status != 0;

    auto withoutTemporaries = [&] {
      Tree tree = ReadTree(work);
      std::erase_if(tree, [](const auto& entry) { return IsTemporary(entry.first); });
      return tree;
    };
    if (backups) {
      // A restore gives back the tree as it was before the conversion.
      ASSERT_EQ(Wait(StartTool(work, {"--restore"})), 0) << where;
      ASSERT_EQ(withoutTemporaries(), before) << where;
    }
    // A second run ends where one uninterrupted run ends.
    ASSERT_EQ(Wait(StartTool(work, options)), 0) << where;
    Tree finished = withoutTemporaries();
    if (!backups) std::erase_if(finished, [](const auto& entry) { return entry.first.ends_with(".bak"); });
    for (const auto& [path, bytes] : after) {
      if (!backups && path.ends_with(".bak")) continue;
      ASSERT_EQ(finished[path], bytes) << where << ": " << path;
    }
    ASSERT_EQ(finished.size(), backups ? after.size() : before.size()) << where;
  }
  std::cout << rounds << " runs stopped, " << stoppedMidway << " of them while converting\n";
  // Under the sanitizers on a busy machine a round takes several seconds;
  // the stops at every call, one by one, are data_safety_crashes'.
  EXPECT_GE(rounds, 4);
  EXPECT_GT(stoppedMidway, 0) << "no run was stopped while converting";
}

}  // namespace

#endif
