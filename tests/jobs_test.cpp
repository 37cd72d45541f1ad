// Many threads read ahead, one commits in order: a run with --jobs=8 must
// print, write, leave and stop exactly as a run with one thread does.

#include <gtest/gtest.h>

#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>

#include "tests/helpers.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";

struct Entry {
  std::string Kind;  // "file", "link: <target>", "folder"
  std::string Bytes;
  fs::file_time_type Modified;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;  // relative path: entry

// Every name below dir, links as links.
Snapshot Take(const std::string& dir) {
  Snapshot snapshot;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = fs::relative(it->path(), dir).string();
    if (it->is_symlink())
      snapshot[relative] = {"link: " + fs::read_symlink(it->path()).string(), "", {}};
    else if (it->is_directory())
      snapshot[relative] = {"folder", "", {}};
    else
      snapshot[relative] = {"file", ReadBytes(it->path().string()), it->last_write_time()};
  }
  return snapshot;
}

RunOptions AsNobody() {
  RunOptions options;
  options.AsNobody = ::geteuid() == 0;
  return options;
}

// 200 scripts in walk order, some of which cannot be converted: --jobs=8
// leaves just those, names them in walk order and converts every other,
// as one thread does.
TEST(Jobs, LeavesWhatItCannotConvertAndGoesOnAsOneThreadDoes) {
  enum class Fault { InvalidUtf8, UnwritableFolder };
  for (const Fault fault : {Fault::InvalidUtf8, Fault::UnwritableFolder}) {
    ScratchDir scratch;
    const std::string site = scratch / "site";
    for (int folder = 0; folder < 10; ++folder)
      for (int i = 0; i < 20; ++i)
        WriteBytes(site + "/f" + std::to_string(folder) + "/s" + std::to_string(i) + ".php",
                   std::string(i * 500, 'x') + "<? echo " + std::to_string(i) + "; ?>\n");
    // Walk order, worked out from independent listings.
    std::vector<std::string> order;
    for (const std::string& folder : ListingOrder(site))
      for (const std::string& name : ListingOrder(site + "/" + folder)) order.push_back(folder + "/" + name);
    const size_t k = 57;
    // What cannot be converted: one script, or every script of its folder.
    auto left = [&](size_t i) {
      return fault == Fault::InvalidUtf8 ? i == k : order[i].starts_with(order[k].substr(0, order[k].find('/') + 1));
    };
    const std::string bad = site + "/" + order[k];
    if (fault == Fault::InvalidUtf8) {
      WriteBytes(bad, "<? caf\xE9 ?>");
    } else {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder only another user can write";
      ASSERT_EQ(std::system(("chown -R 65534:65534 " + site).c_str()), 0);
      // The bad file's folder belongs to root: no backup can be made there.
      const std::string folder = fs::path(bad).parent_path().string();
      ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    const Snapshot before = Take(site);
    RunOptions options = fault == Fault::UnwritableFolder ? AsNobody() : RunOptions();

    const ToolRun run = RunTool({"--jobs=8", site}, options);
    EXPECT_EQ(run.Status, 1);
    std::string expectedOut = Banner();
    std::string named;
    int count = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      if (!left(i)) {
        expectedOut += Lines({site + "/" + order[i] + "(1)"});
        continue;
      }
      named += site + "/" + order[i] + ": not converted: ";
      ++count;
    }
    EXPECT_EQ(run.Out, expectedOut) << run.Err;
    // Named in walk order, each on a line of its own.
    std::string seen;
    for (size_t at = 0; at < run.Err.size();) {
      const size_t end = run.Err.find('\n', at);
      const std::string line = run.Err.substr(at, end - at);
      if (line.find(": not converted: ") != std::string::npos)
        seen += line.substr(0, line.find(": not converted: ") + 17);
      at = end + 1;
    }
    EXPECT_EQ(seen, named) << run.Err;
    EXPECT_NE(run.Err.find(LeftCount(count)), std::string::npos) << run.Err;
    const Snapshot after = Take(site);
    for (size_t i = 0; i < order.size(); ++i) {
      const Entry& now = after.at(order[i]);
      if (!left(i)) {
        EXPECT_EQ(now.Bytes.substr(0, 3), kBom) << order[i];
        EXPECT_TRUE(after.count(order[i] + ".bak")) << order[i];
      } else {
        EXPECT_EQ(now, before.at(order[i])) << order[i];
        EXPECT_FALSE(after.count(order[i] + ".bak")) << order[i];
      }
    }
    for (const auto& [path, entry] : after) EXPECT_EQ(path.find(".larkspan-"), std::string::npos) << path;
  }
}

// Files that together pass the read-ahead allowance, among small ones: each
// is read in its turn, none is left unread, and the run is the same.
TEST(Jobs, ReadsLargeFilesInTurnWithinTheAllowance) {
  ScratchDir scratch;
  const std::string site = scratch / "site";
  const std::string large = std::string(24 << 20, 'x') + "<? echo 1; ?>\n";
  for (int i = 0; i < 5; ++i) {
    WriteBytes(site + "/large" + std::to_string(i) + ".php", large);
    for (int j = 0; j < 5; ++j) WriteBytes(site + "/small" + std::to_string(i * 5 + j) + ".php", "<?= $a ?>");
  }
  const Snapshot before = Take(site);
  const ToolRun one = RunTool({"--jobs=1", site});
  const Snapshot afterOne = Take(site);
  fs::remove_all(site);
  for (const auto& [path, entry] : before) WriteBytes(site + "/" + path, entry.Bytes);
  const ToolRun four = RunTool({"--jobs=4", site});
  EXPECT_EQ(four.Status, 0) << four.Err;
  EXPECT_EQ(four.Out, one.Out);
  const Snapshot afterFour = Take(site);
  ASSERT_EQ(afterFour.size(), afterOne.size());
  for (const auto& [path, entry] : afterOne) EXPECT_EQ(afterFour.at(path).Bytes, entry.Bytes) << path;
}

// A long script dense with tags is read in two halves at once and, with
// --exact, its new text made and written in two parts at once: the same
// bytes, output and backup as a run on one thread makes.
TEST(Jobs, ReadsAndWritesALongDenseScriptInHalves) {
  ScratchDir scratch;
  const std::string site = scratch / "site";
  std::string dense;
  while (dense.size() < (size_t{6} << 20)) dense += "<?= $row['id'] ?>\n<td><?=$name?></td><? if ($a) { ?>\n";
  for (const char* rules : {"--exact", "-s"}) {
    std::map<std::string, Snapshot> after;
    std::map<std::string, std::string> out;
    for (const char* jobs : {"--jobs=1", "--jobs=2"}) {
      fs::remove_all(site);
      WriteBytes(site + "/dense.php", dense);
      const ToolRun run = RunTool({jobs, rules, site});
      EXPECT_EQ(run.Status, 0) << run.Err;
      out[jobs] = run.Out;
      after[jobs] = Take(site);
    }
    EXPECT_EQ(out["--jobs=2"], out["--jobs=1"]);
    ASSERT_EQ(after["--jobs=2"].size(), 2u);
    for (const auto& [path, entry] : after["--jobs=1"])
      EXPECT_EQ(after["--jobs=2"].at(path).Bytes, entry.Bytes) << path;
    EXPECT_EQ(after["--jobs=2"].at("dense.php.bak").Bytes, dense);
  }
}

// Without backups, new texts wait in batches: one flushed while the next
// fills, old files removed on threads of their own. Scripts with a second
// name (written in place) and links met again (their file waiting in a
// batch) among them: the same bytes and output as one thread makes.
TEST(Jobs, ConvertsManyScriptsWithoutBackupsAsOneThreadDoes) {
  ScratchDir scratch;
  const std::string site = scratch / "site";
  std::map<std::string, Snapshot> after;
  std::map<std::string, std::string> out;
  for (const char* jobs : {"--jobs=1", "--jobs=8"}) {
    fs::remove_all(site);
    const auto name = [&](int i) { return site + "/d" + std::to_string(i % 3) + "/" + std::to_string(i) + ".php"; };
    for (int i = 0; i < 700; ++i) {
      WriteBytes(name(i), "<? echo " + std::to_string(i) + "; ?>\n" + std::string(static_cast<size_t>(i) * 53, 'x'));
      if (i % 97 == 0) fs::create_hard_link(name(i), site + "/second" + std::to_string(i) + ".php");
    }
    for (int i = 0; i < 700; i += 89) fs::create_symlink(name(i), name(i + 1) + ".ln.php");
    const ToolRun run = RunTool({jobs, "--no-backup", site});
    EXPECT_EQ(run.Status, 0) << run.Err;
    out[jobs] = run.Out;
    after[jobs] = Take(site);
  }
  EXPECT_EQ(out["--jobs=8"], out["--jobs=1"]);
  EXPECT_EQ(after["--jobs=8"].size(), after["--jobs=1"].size());
  for (const auto& [path, entry] : after["--jobs=1"]) {
    EXPECT_EQ(after["--jobs=8"].at(path).Bytes, entry.Bytes) << path;
    EXPECT_EQ(path.find(".larkspan"), std::string::npos) << path;
    EXPECT_EQ(entry.Bytes.find("<? "), std::string::npos) << path;
  }
}

// --- Random trees ------------------------------------------------------------

// A small tree made from a seed: names, contents, links, hard links, old
// backups, now and then a script that is not UTF-8 or a folder the run
// cannot write to. Made the same way twice, it lists the same way twice.
class RandomTree {
 public:
  RandomTree(uint32_t seed, const std::string& root) : random_(seed), root_(root) {}

  // Makes the tree; returns whether a folder in it is closed to the
  // unprivileged user the run must then be.
  bool Make() {
    fs::create_directories(root_);
    std::vector<std::string> folders = {""};
    const int folderCount = Pick(5);
    for (int i = 0; i < folderCount; ++i) {
      const std::string& parent = folders[Pick(static_cast<int>(folders.size()))];
      const std::string folder = parent + OneOf(kFolderNames) + std::to_string(i) + "/";
      fs::create_directories(root_ + "/" + folder);
      folders.push_back(folder);
    }
    for (const std::string& folder : folders) {
      const int files = Pick(5);
      for (int i = 0; i < files; ++i) {
        const std::string path = folder + OneOf(kFileNames);
        if (fs::exists(root_ + "/" + path)) continue;
        Write(path, Text());
        files_.push_back(path);
        if (Chance(10)) Write(path + ".bak", Chance(2) ? Text() : "an older backup");
      }
    }
    if (!files_.empty()) {
      for (int i = Pick(3); i > 0; --i) Link("ln" + std::to_string(i) + ".php", OneOf(files_));
      if (Chance(4)) ::link((root_ + "/" + OneOf(files_)).c_str(), (root_ + "/hard" + std::to_string(Pick(9)) + ".php").c_str());
    }
    if (Chance(5)) Link("dangling.php", "nowhere.php");
    if (folders.size() > 1 && Chance(3)) {
      const std::string folder = OneOf(folders);
      Link("folder-link", folder.empty() ? "." : folder);
    }
    if (Chance(8)) Link(folders.back() + "up", "..");
    description_ += "\n";
    if (::geteuid() == 0 && folders.size() > 1 && Chance(8)) {
      // Everything belongs to the unprivileged user but one folder.
      EXPECT_EQ(std::system(("chown -R 65534:65534 " + root_).c_str()), 0);
      const std::string closed = root_ + "/" + folders[1 + Pick(static_cast<int>(folders.size()) - 1)];
      EXPECT_EQ(::chown(closed.c_str(), 0, 0), 0);
      description_ += "closed folder: " + closed + "\n";
      return true;
    }
    return false;
  }

  // Options at random, of every mode.
  std::vector<std::string> Options(const std::string& backups) {
    std::vector<std::string> options;
    const int mode = Pick(20);
    if (mode < 4) options.push_back("--check");
    else if (mode < 6) options = {"--check", "--format=json"};
    else if (mode < 8) options.push_back("--diff");
    else if (mode < 11) options.push_back("--restore");
    const bool restore = mode >= 8 && mode < 11;
    if (Chance(3)) options.push_back("-s");
    if (Chance(2)) options.push_back("--exact");
    if (Chance(4)) options.push_back("--keep-encoding");
    if (Chance(10)) options.push_back("--ext=php,inc");
    if (Chance(25)) options.push_back("--ext=php,bak");
    if (Chance(10)) options.push_back("--exclude=" + std::string(Chance(2) ? "lib*/" : "*.php3"));
    if (Chance(10) && !restore) options.push_back("--no-backup");
    else if (Chance(8)) options.push_back("--backup-dir=" + backups);
    if (restore && Chance(4)) options.push_back("--force");
    return options;
  }

  std::vector<std::string> Paths() {
    if (files_.empty() || !Chance(5)) return {root_};
    // One file met twice, and the tree.
    const std::string file = root_ + "/" + OneOf(files_);
    return {"--", file, root_, file};
  }

  const std::string& Description() const { return description_; }

 private:
  static constexpr const char* kFolderNames[] = {"lib", "sub", ".hidden", "d e", "\xC3\xBC"};
  static constexpr const char* kFileNames[] = {"a.php", "B.PHP", "c.php3", "d.inc", "e.txt", "f g.php",
                                                "h.php.bak", "\xC3\xB6.php", "i.php", "j.php"};
  static constexpr const char* kPieces[] = {"<? ",  "<?=",   "?>",       "<?php ", "<?\n", "text ", "\n",
                                            "\r\n", "\xC3\xA9", "'<? '",   "<?xml ", "<?if", "/* <? */", "\"?>\""};

  int Pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  bool Chance(int n) { return Pick(n) == 0; }
  template <class List>
  auto OneOf(const List& list) -> decltype(list[0]) {
    return list[Pick(static_cast<int>(std::size(list)))];
  }

  std::string Text() {
    std::string text = Chance(6) ? kBom : "";
    for (int i = Pick(12); i > 0; --i) text += OneOf(kPieces);
    if (Chance(30)) text = text.substr(0, text.size() / 2) + '\xE9' + text.substr(text.size() / 2);
    return text;
  }

  void Write(const std::string& path, const std::string& bytes) {
    WriteBytes(root_ + "/" + path, bytes);
    description_ += "  " + path + ": " + ::testing::PrintToString(bytes) + "\n";
  }

  void Link(const std::string& path, const std::string& target) {
    fs::create_symlink(target, root_ + "/" + path);
    description_ += "  " + path + " -> " + target + "\n";
  }

  std::mt19937 random_;
  std::string root_;
  std::vector<std::string> files_;
  std::string description_;
};

struct Outcome {
  ToolRun Run;
  Snapshot Tree;
  Snapshot Backups;
};

Outcome RunOn(uint32_t seed, const std::string& root, const std::string& backups, int jobs, std::string& description,
              std::vector<std::string>& arguments) {
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::remove_all(backups, ignored);
  RandomTree tree(seed, root);
  RunOptions options;
  options.AsNobody = tree.Make();
  arguments = tree.Options(backups);
  const std::vector<std::string> paths = tree.Paths();
  if (std::find(arguments.begin(), arguments.end(), "--restore") != arguments.end()) {
    // Something to restore: a conversion with the options besides.
    std::vector<std::string> convert;
    for (const std::string& argument : arguments)
      if (argument != "--restore" && argument != "--force") convert.push_back(argument);
    convert.push_back("--jobs=1");
    convert.push_back(root);
    RunTool(convert, options);
  }
  std::vector<std::string> run = arguments;
  run.push_back("--jobs=" + std::to_string(jobs));
  run.insert(run.end(), paths.begin(), paths.end());
  arguments = run;
  description = tree.Description();
  Outcome outcome{RunTool(run, options), Take(root), {}};
  if (fs::exists(backups)) outcome.Backups = Take(backups);
  return outcome;
}

TEST(Jobs, OneThreadAndEightGiveTheSameRunOnRandomTrees) {
  ScratchDir scratch;
  const std::string root = scratch / "t";
  const std::string backups = scratch / "bk";
  // Paths and the contents of the tree are the same in both runs: the
  // output, which names them, must be too.
  // LARKSPAN_TEST_TREES makes it fewer where each run is slow.
  const char* count = std::getenv("LARKSPAN_TEST_TREES");
  const int trees = count ? std::atoi(count) : 2000;
  for (int i = 0; i < trees; ++i) {
    const uint32_t seed = 20261215 + i;
    std::string description;
    std::vector<std::string> arguments;
    const Outcome one = RunOn(seed, root, backups, 1, description, arguments);
    const Outcome eight = RunOn(seed, root, backups, 8, description, arguments);
    const std::string where = "seed " + std::to_string(seed) + ", " + ::testing::PrintToString(arguments) + "\n" +
                              description;
    ASSERT_EQ(one.Run.Out, eight.Run.Out) << where;
    ASSERT_EQ(one.Run.Err, eight.Run.Err) << where;
    ASSERT_EQ(one.Run.Status, eight.Run.Status) << where;
    ASSERT_EQ(one.Tree.size(), eight.Tree.size()) << where;
    for (const auto& [path, entry] : one.Tree) {
      ASSERT_TRUE(eight.Tree.count(path)) << where << path;
      ASSERT_EQ(entry.Kind, eight.Tree.at(path).Kind) << where << path;
      ASSERT_EQ(entry.Bytes, eight.Tree.at(path).Bytes) << where << path;
    }
    ASSERT_EQ(one.Backups.size(), eight.Backups.size()) << where;
    for (const auto& [path, entry] : one.Backups) ASSERT_EQ(entry.Bytes, eight.Backups.at(path).Bytes) << where << path;
  }
}

}  // namespace

#endif
