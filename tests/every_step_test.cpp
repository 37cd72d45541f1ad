// Every step of a run, in-process, against a file system held in memory
// (tests/fake_file_system.h). For each mode and two small trees (one with
// a script of two names, one with a large script of two names), the run
// is made once to count its operations; then again with a stop at each
// operation in turn, with ENOSPC and with EIO at each, and with another
// process appending to, chmod-ing or replacing a script just before each.
// After each:
// - every script is its old text or its new one (or, torn while written
//   in place, has its journal beside it), and its other name sees the same;
// - every backup holds the old text whole; nothing else was changed, and
//   nothing made but backups, the run's temporary files and journals;
// - every line printed is true, a status of 0 means all is done, and a
//   script left torn is named;
// - after a stop, the same run again finishes the work, a restore gives
//   every original back, and what a power cut at the stop would have left
//   is old or new (or, with a backup, has that backup whole);
// - no edit, chmod or replacement of the other process is lost.
// The Windows steps (no exchange, no lease, no journal, no batch) are run
// here too, on a file system that can do what Windows' can.

#ifndef _WIN32

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <set>

#include "pipeline/pipeline.h"
#include "sinks/sinks.h"
#include "tests/fake_file_system.h"

namespace {

using fake::FakeFileSystem;
using fake::Fault;
using fake::Tree;

// Standard output and error, gathered into files while it lives.
class Captured {
 public:
  Captured() {
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = ::dup(STDOUT_FILENO);
    savedErr_ = ::dup(STDERR_FILENO);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    ::dup2(::fileno(out_), STDOUT_FILENO);
    ::dup2(::fileno(err_), STDERR_FILENO);
  }
  ~Captured() {
    ::dup2(savedOut_, STDOUT_FILENO);
    ::dup2(savedErr_, STDERR_FILENO);
    ::close(savedOut_);
    ::close(savedErr_);
    std::fclose(out_);
    std::fclose(err_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  // What was written, with what the run still holds buffered.
  void Take(std::string& out, std::string& err) {
    try {
      platform::FlushOutput();
    } catch (...) {
    }
    out = Read(out_);
    err = Read(err_);
  }

 private:
  static std::string Read(std::FILE* file) {
    std::string text;
    char chunk[4096];
    ::lseek(::fileno(file), 0, SEEK_SET);
    for (ssize_t got; (got = ::read(::fileno(file), chunk, sizeof chunk)) > 0;)
      text.append(chunk, static_cast<size_t>(got));
    return text;
  }

  int savedOut_;
  int savedErr_;
  std::FILE* out_;
  std::FILE* err_;
};

struct Outcome {
  bool Stopped = false;
  int Status = 0;
  std::string Out;
  std::string Err;
  std::string Report;  // the error report that ended it, if one did
};

Outcome RunIn(FakeFileSystem& files, const Options& options) {
  const std::vector<GivenPath> paths{{"/site", false}};
  WalkSettings settings;
  if (options.Backup == BackupPlace::InFolder) settings.SkipPath = options.BackupDir;
  settings.EveryListingWaits = NamesBackupsLikeScripts(options);
  Outcome outcome;
  Captured captured;
  try {
    const std::unique_ptr<Sink> sink = MakeSink(options, GivenCommand{{"/site"}, "/site"}, paths, files);
    ProcessPaths(paths, settings, options, 1, *sink, files);
    outcome.Status = sink->Finish();
  } catch (const fake::ProcessStopped&) {
    outcome.Stopped = true;
  } catch (const platform::Error& error) {
    outcome.Status = 1;
    outcome.Report = error.ClassName() + ": " + error.Message();
  }
  captured.Take(outcome.Out, outcome.Err);
  return outcome;
}

const std::string kJournalHeading = "larkspan journal 1\n";

std::string LargeScript() {
  std::string text;
  for (int i = 0; text.size() < (size_t{1} << 20) + (100 << 10); ++i)
    text += "<? echo " + std::to_string(i) + "; ?> and some text between the tags\n";
  return text;
}

// The scripts, another name of one of them outside the tree, and files the
// run must leave alone.
std::unique_ptr<FakeFileSystem> SmallTree(const platform::Abilities& can) {
  auto files = std::make_unique<FakeFileSystem>(can);
  files->Put("/site/a.php", "<? echo 1; ?>\n<?= $a ?>\n");
  files->Put("/site/sub/b.php", "<? if ($b): ?>b<? endif; ?>\n", 0640);
  files->Put("/site/linked.php", "<? echo 'two names'; ?>\n");
  files->HardLink("/site/linked.php", "/outside/second.php");
  files->Put("/site/plain.php", "<?php echo 'nothing to do'; ?>\n");
  files->Put("/site/notes.txt", "<? not a script ?>\n");
  files->Put("/outside/keep.txt", "kept\n");
  return files;
}

// A script of more than one piece of new text, with two names, and one of
// one name.
std::unique_ptr<FakeFileSystem> LargeTree(const platform::Abilities& can) {
  auto files = std::make_unique<FakeFileSystem>(can);
  files->Put("/site/a.php", "<? echo 1; ?>\n");
  files->Put("/site/lib/large.php", LargeScript());
  files->HardLink("/site/lib/large.php", "/outside/second.php");
  return files;
}

struct ModeCase {
  const char* Name;
  Options Settings;
};

std::vector<ModeCase> Modes() {
  std::vector<ModeCase> modes(5);
  modes[0].Name = "beside";
  modes[1].Name = "--backup-dir";
  modes[1].Settings.Backup = BackupPlace::InFolder;
  modes[1].Settings.BackupDir = "/backups";
  modes[2].Name = "--no-backup";
  modes[2].Settings.Backup = BackupPlace::None;
  modes[3].Name = "--exact";
  modes[3].Settings.Rules = TagRules::Php;
  modes[4].Name = "restore";
  modes[4].Settings.Mode = RunMode::Restore;
  for (ModeCase& mode : modes) mode.Settings.Jobs = 1;
  return modes;
}

// One mode over one tree: what the run starts from, what it makes, and the
// checks of what may stand after it.
class Case {
 public:
  Case(const ModeCase& mode, std::unique_ptr<FakeFileSystem> tree) : mode_(mode), options_(mode.Settings) {
    original_ = tree->Files();
    restores_ = options_.Mode == RunMode::Restore;
    if (restores_) {
      Options convert;
      convert.Jobs = 1;
      const Outcome converted = RunIn(*tree, convert);
      EXPECT_EQ(converted.Status, 0) << converted.Err;
      tree->Reset();
    }
    base_ = std::move(tree);
    const Tree before = base_->Files();
    auto clean = base_->Clone();
    const Outcome done = RunIn(*clean, options_);
    EXPECT_EQ(done.Status, 0) << mode_.Name << "\n" << done.Out << done.Err << done.Report;
    calls_ = clean->Calls();
    log_ = clean->Log();
    for (uint64_t call = 1; call <= calls_; ++call) changing_.push_back(clean->ChangesDisk(call));
    const Tree after = clean->Files();
    for (const auto& [path, state] : original_) {
      if (!path.starts_with("/site/") || !path.ends_with(".php")) continue;
      old_[path] = before.at(path).Content();
      new_[path] = after.at(path).Content();
    }
  }

  uint64_t Calls() const { return calls_; }
  // Whether the operation numbered call changes what stands on disk.
  bool ChangesDisk(uint64_t call) const { return changing_[call - 1]; }
  const std::vector<std::string>& Log() const { return log_; }
  const char* Name() const { return mode_.Name; }
  std::unique_ptr<FakeFileSystem> Start() const { return base_->Clone(); }

  // Where the backup of script stands in this mode; empty for none.
  std::string BackupOf(const std::string& script) const {
    switch (options_.Backup) {
      case BackupPlace::Beside:
        return script + ".bak";
      case BackupPlace::InFolder:
        return "/backups/" + script.substr(std::string("/site/").size());
      case BackupPlace::None:
        break;
    }
    return {};
  }

  // What may stand after a run that ended as outcome. Adds a failure
  // naming where for each thing that may not.
  void Check(const Tree& state, const Outcome& outcome, const std::string& where,
             const std::set<std::string>& edited = {}) const {
    std::set<std::string> reported;
    for (size_t at = 0, end; (end = outcome.Out.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = outcome.Out.substr(at, end - at);
      if (line.ends_with(")")) reported.insert(line.substr(0, line.rfind('(')));
    }
    std::set<std::string> known;
    for (const auto& [path, old] : old_) {
      known.insert(path);
      const auto now = state.find(path);
      ASSERT_NE(now, state.end()) << where << ": " << path << " is gone";
      const std::string& fresh = new_.at(path);
      const std::string journal = path + std::string(platform::kJournalSuffix);
      known.insert(journal);
      if (!edited.contains(path)) {
        if (now->second.Content() != old && now->second.Content() != fresh) {
          const auto kept = state.find(journal);
          if (base_->Can().Journal) {
            ASSERT_TRUE(kept != state.end() && kept->second.Content().starts_with(kJournalHeading))
                << where << ": " << path << " holds neither its old nor its new text, and no journal";
          } else {
            // Written in place with no journal: a copy of its old text
            // stays on disk, its backup.
            const auto backup = state.find(BackupOf(path));
            ASSERT_TRUE(backup != state.end() && backup->second.Content() == original_.at(path).Content())
                << where << ": " << path << " holds neither its old nor its new text, and no backup";
          }
          if (!outcome.Stopped) {
            EXPECT_TRUE(outcome.Err.find(path) != std::string::npos ||
                        outcome.Report.find(path) != std::string::npos)
                << where << ": " << path << " is left torn and not named\n"
                << outcome.Err << outcome.Report;
          }
        }
        EXPECT_FALSE(reported.contains(path) && now->second.Content() != fresh)
            << where << ": " << path << " was reported but is not done";
        EXPECT_FALSE(!outcome.Stopped && outcome.Status == 0 && now->second.Content() != fresh)
            << where << ": the run ended with 0 but " << path << " is not done\n"
            << outcome.Out << outcome.Err;
        EXPECT_EQ(now->second.Mode, original_.at(path).Mode) << where << ": " << path;
      }
      const std::string original = original_.at(path).Content();
      for (const std::string& backup : {path + ".bak", "/backups/" + path.substr(6)}) {
        known.insert(backup);
        const auto kept = state.find(backup);
        if (kept == state.end()) continue;
        EXPECT_TRUE(kept->second.Content() == original || edited.contains(path))
            << where << ": the backup " << backup << " is not whole";
      }
      // A script converted has its backup.
      if (!restores_ && !edited.contains(path) && !BackupOf(path).empty() && now->second.Content() == fresh &&
          fresh != old) {
        EXPECT_TRUE(state.contains(BackupOf(path))) << where << ": " << path << " has no backup";
      }
    }
    for (const std::string& second : {std::string("/outside/second.php")}) {
      if (!original_.contains(second)) continue;
      const std::string first = original_.contains("/site/linked.php") ? "/site/linked.php" : "/site/lib/large.php";
      known.insert(second);
      // A file another process put in place of one name is no longer the
      // other name's.
      if (edited.contains(first)) continue;
      EXPECT_EQ(state.at(second).Content(), state.at(first).Content()) << where << ": " << second;
      EXPECT_EQ(state.at(second).Index, state.at(first).Index) << where << ": " << second;
    }
    for (const auto& [path, file] : original_) {
      if (known.contains(path)) continue;
      known.insert(path);
      const auto now = state.find(path);
      EXPECT_TRUE(now != state.end() && now->second.Content() == file.Content() && now->second.Mode == file.Mode)
          << where << ": " << path << " was changed";
    }
    for (const auto& [path, file] : state)
      EXPECT_TRUE(known.contains(path) || base_->IsTemporary(path)) << where << ": " << path << " was made";
  }

  // After a stop or a failure: the same run again finishes, and, with undo,
  // a restore then gives every original back.
  void Finish(FakeFileSystem& files, const std::string& where, bool undo = true) const {
    files.Reset();
    Options options = options_;
    // Torn where there is no journal (Windows): only the backup holds the
    // original, which a forced restore puts back.
    const Tree stopped = files.Files();
    for (const auto& [path, old] : old_)
      if (const std::string& now = stopped.at(path).Content(); now != old && now != new_.at(path))
        options.Restore = RestoreRule::Force;
    std::set<std::string> left;
    for (const auto& [path, file] : files.Files())
      if (files.IsTemporary(path)) left.insert(path);
    const Outcome again = RunIn(files, options);
    ASSERT_EQ(again.Status, 0) << where << ", run again:\n" << again.Out << again.Err << again.Report;
    const Tree state = files.Files();
    Check(state, again, where + ", run again");
    for (const auto& [path, file] : state) {
      EXPECT_FALSE(path.ends_with(platform::kJournalSuffix)) << where << ": " << path << " is left after the next run";
      EXPECT_FALSE(files.IsTemporary(path) && !left.contains(path)) << where << ": the next run left " << path;
    }
    if (!undo || restores_ || options_.Backup == BackupPlace::None) return;
    Options restore = options_;
    restore.Mode = RunMode::Restore;
    restore.Rules = TagRules::Textual;
    files.Reset();
    const Outcome undo = RunIn(files, restore);
    ASSERT_EQ(undo.Status, 0) << where << ", restored:\n" << undo.Out << undo.Err << undo.Report;
    const Tree restored = files.Files();
    for (const auto& [path, old] : old_)
      EXPECT_EQ(restored.at(path).Content(), original_.at(path).Content()) << where << ": the restore left " << path;
  }

  // What a power cut at a stop would have left: each script old or new, or
  // torn with its journal, or else, where it has a backup, that backup
  // whole.
  void CheckPowerCut(const Tree& state, const std::string& where) const {
    for (const auto& [path, old] : old_) {
      const std::string& now = state.at(path).Content();
      if (now == old || now == new_.at(path)) continue;
      const auto journal = state.find(path + std::string(platform::kJournalSuffix));
      if (journal != state.end() && journal->second.Content().starts_with(kJournalHeading)) continue;
      const std::string backup = BackupOf(path);
      const auto kept = backup.empty() ? state.end() : state.find(backup);
      EXPECT_TRUE(kept != state.end() && kept->second.Content() == original_.at(path).Content())
          << where << ", after a power cut: " << path << " is lost";
    }
  }

  bool Restores() const { return restores_; }
  const Options& Settings() const { return options_; }
  const std::string& Original(const std::string& path) const { return original_.at(path).Content(); }

 private:
  const ModeCase& mode_;
  Options options_;
  bool restores_ = false;
  Tree original_;
  std::unique_ptr<FakeFileSystem> base_;
  uint64_t calls_ = 0;
  std::vector<std::string> log_;
  std::vector<bool> changing_;
  std::map<std::string, std::string> old_;
  std::map<std::string, std::string> new_;
};

std::string At(const char* what, uint64_t call, const std::vector<std::string>& log) {
  return std::string(what) + " at operation " + std::to_string(call) + " (" +
         (call <= log.size() ? log[call - 1] : std::string("?")) + ")";
}

// A stop at every operation, then ENOSPC and EIO at every operation.
void StopAndFailEverywhere(const Case& test, const std::string& tree) {
  const std::string name = std::string(test.Name()) + ", " + tree;
  uint64_t stops = 0;
  uint64_t failures = 0;
  for (uint64_t call = 1; call <= test.Calls(); ++call) {
    {
      auto files = test.Start();
      files->FaultAt(call, Fault::Stop);
      const Outcome stopped = RunIn(*files, test.Settings());
      const std::string where = name + ": " + At("a stop", call, files->Log());
      ASSERT_TRUE(stopped.Stopped) << where;
      test.Check(files->Files(), stopped, where);
      test.CheckPowerCut(files->Files(true), where);
      test.Finish(*files, where);
      ++stops;
    }
    if (!test.ChangesDisk(call)) continue;
    for (Fault fault : {Fault::NoSpace, Fault::IoError}) {
      auto files = test.Start();
      files->FaultAt(call, fault);
      const Outcome failed = RunIn(*files, test.Settings());
      const std::string where =
          name + ": " + At(fault == Fault::NoSpace ? "ENOSPC" : "EIO", call, files->Log());
      test.Check(files->Files(), failed, where);
      test.Finish(*files, where, false);
      ++failures;
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::cout << name << ": " << test.Calls() << " operations; a stop at each, ENOSPC and EIO at each of the "
            << failures / 2 << " that change the disk: " << stops + failures << " runs\n";
}

// Whether a change just before the operation numbered call falls between a
// restore's last look at a script and the rename of the backup over it: the
// window a restore leaves, which safety.md names (an append breaks the lease
// the restore holds, and is seen, up to the look at that lease).
bool InRestoreWindow(const Case& test, uint64_t call) {
  const std::vector<std::string>& log = test.Log();
  const auto renamesOver = [&](uint64_t at) {
    return at <= log.size() && log[at - 1].starts_with("rename ") && log[at - 1].find(" over ") != std::string::npos;
  };
  return test.Restores() && (renamesOver(call) || (log[call - 1] == "look at the lease" && renamesOver(call + 1)));
}

// Another process's append, chmod or replacement of one script just before
// every operation: never lost. A restore gives the original back with its
// permissions, a chmod made before included: it has no chmod to keep.
void ChangeAtEveryStep(const Case& test, const std::string& tree, const std::vector<std::string>& targets) {
  const std::string name = std::string(test.Name()) + ", " + tree;
  const std::string marker = "\n// edited while the run ran\n";
  const std::string replacement = "<?php echo 'replaced while the run ran';\n";
  uint64_t changes = 0;
  uint64_t inWindow = 0;
  for (const std::string& target : targets) {
    for (uint64_t call = 1; call <= test.Calls(); ++call) {
      for (const std::string what : {"append", "chmod", "replace"}) {
        if (test.Restores() && what == "chmod") continue;
        auto files = test.Start();
        files->ChangeAt(call, [&](FakeFileSystem& other) {
          if (what == "append")
            other.Append(target, marker);
          else if (what == "chmod")
            other.Chmod(target, 0600);
          else
            other.Replace(target, replacement);
        });
        const Outcome outcome = RunIn(*files, test.Settings());
        const std::string where = name + ": " + what + " of " + target + " " + At("before", call, files->Log());
        const Tree state = files->Files();
        test.Check(state, outcome, where, {target});
        ++changes;
        if (InRestoreWindow(test, call)) {
          ++inWindow;
          continue;
        }
        // What keeps the change: the script, converted or left as the other
        // process left it.
        const auto kept = [&](const Tree& tree) {
          const fake::FileState& now = tree.at(target);
          if (what == "append") return now.Content().ends_with(marker);
          if (what == "chmod") return now.Mode == 0600;
          return now.Content() == replacement;
        };
        EXPECT_TRUE(kept(state)) << where << ": the " << what << " is lost\n" << outcome.Out << outcome.Err;
        for (const auto& [path, file] : state)
          EXPECT_FALSE(files->IsTemporary(path) || path.ends_with(platform::kJournalSuffix))
              << where << ": " << path << " is left";
        if (test.Restores()) continue;
        // The next run converts what it left, the change kept.
        files->Reset();
        const Outcome again = RunIn(*files, test.Settings());
        EXPECT_EQ(again.Status, 0) << where << ", run again:\n" << again.Out << again.Err << again.Report;
        EXPECT_TRUE(kept(files->Files())) << where << ": the " << what << " is lost by the next run";
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  std::cout << name << ": " << changes << " changes by another process tried";
  if (inWindow > 0) std::cout << ", " << inWindow << " of them between the restore's last look and its rename";
  std::cout << "\n";
}

}  // namespace

TEST(EveryStep, LeavesEveryScriptWholeAndEveryReportTrueWhereverTheRunStopsOrFails) {
  for (const ModeCase& mode : Modes()) {
    StopAndFailEverywhere(Case(mode, SmallTree(FakeFileSystem::LinuxLike())), "a script of two names");
    StopAndFailEverywhere(Case(mode, LargeTree(FakeFileSystem::LinuxLike())), "a large script of two names");
  }
}

TEST(EveryStep, LosesNoEditAnotherProcessMakesAtAnyStep) {
  for (const ModeCase& mode : Modes())
    ChangeAtEveryStep(Case(mode, SmallTree(FakeFileSystem::LinuxLike())), "a script of two names",
                      {"/site/a.php", "/site/linked.php"});
}

TEST(EveryStep, TheWindowsStepsLeaveEveryScriptWholeWhereverTheRunStopsOrFails) {
  for (const ModeCase& mode : Modes())
    StopAndFailEverywhere(Case(mode, SmallTree(FakeFileSystem::WindowsLike())), "Windows, a script of two names");
}

#endif
