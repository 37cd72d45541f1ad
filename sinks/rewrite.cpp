// The rewrite: each script with a tag to rewrite is backed up, written anew
// and then reported. A script the run cannot convert is named with the
// cause and left as it was, and the run goes on; a failure that every
// script would meet (a full disk, standard output) ends it.

#include <algorithm>
#include <iterator>
#include <set>

#include "commit/backups.h"
#include "commit/replace.h"
#include "scan/scan.h"
#include "sinks/sinks.h"
#include "platform/platform.h"

namespace {

// A script to rewrite stays open from its read to its rewrite; a folder
// that cannot be listed is named, as a script left would be.
const ReadPlan& RewritePlan() {
  static const ReadPlan plan = [] {
    ReadPlan rewrite;
    rewrite.KeepOpen = true;
    rewrite.FailUnlisted = true;
    rewrite.ReadBeside = ReadBeside();
    return rewrite;
  }();
  return plan;
}

// The report line of a converted script.
std::string ReportLine(const FileWork& work) { return work.Entry.Path + "(" + std::to_string(work.Edits.Tags()) + ")"; }

// Why the script of work, which could not be read, is not converted.
std::string ReadFailureCause(const FileWork& work, const Options& options) {
  try {
    std::rethrow_exception(work.Failure);
  } catch (const platform::Error& error) {
    if (error.ClassName() != "EEncodingError") return error.Message();
  } catch (...) {
    return FailureCause(work, options);
  }
  return options.Encoding == TextEncoding::AsItIs
             ? "it is UTF-16 or UTF-32, which no byte by byte rewrite can keep"
             : "it is not UTF-8; --keep-encoding converts a script in any other encoding byte by byte, with no byte "
               "order mark";
}

// Rewrites the file of work if it is a script with at least one tag to
// rewrite: backs it up (at backupPath; none when empty), writes the new
// text, then reports it and adds one to ModifiedCount. A file that is no
// longer what was read is read and scanned again first; a failure kept in
// work is raised. Returns what came of it: Changed also when there was
// nothing to rewrite after all.
// Without a backup and with a batch, the new text waits in the batch to
// replace the file (Pending): it is reported when it does. pathLooked: the
// caller has just found the path naming the file read, as it was then.
WriteOutcome CommitConversion(FileWork& work, int32_t& ModifiedCount, const Options& options,
                              platform::FileSystem& files, const std::string& backupPath, ReplaceBatch* batch = nullptr,
                              bool pathLooked = false) {
  if (work.Kind == WorkKind::Failed) std::rethrow_exception(work.Failure);
  if (work.Kind != WorkKind::Scanned || work.Edits.Tags() == 0) return WriteOutcome::Changed;
  const std::string& Path = work.Entry.Path;
  // Never written over with what was made of an older read: the path must
  // still name the file read, as it was then.
  std::unique_ptr<platform::OpenFile> file = std::move(work.File);
  platform::FileStamp now;
  if (!file || (!pathLooked && (!files.Stamp(Path, now) || now != work.Stamp)) || !file->Resume()) {
    file = files.Open(Path);
    if (file->Stamp() != work.Stamp) {
      ScanOpenFile(work, *file, RewritePlan(), options);
      if (work.Edits.Tags() == 0) return WriteOutcome::Changed;
    }
  }
  if (options.Backup == BackupPlace::InFolder && !backupPath.empty()) {
    const size_t folder = backupPath.find_last_of(platform::kSeparator);
    try {
      files.CreateFolders(backupPath.substr(0, folder));
    } catch (const platform::Error& error) {
      // The backup folder is every script's.
      throw platform::Error(error.ClassName(), error.Message(), true);
    }
  }
  const WriteOutcome outcome =
      Rewrite(files, *file, work.Whole(), [&](platform::ContentSink& sink) { WriteConverted(work, options, sink); },
              backupPath, backupPath.empty() ? std::string() : files.PlaceOf(Path), batch);
  if (outcome == WriteOutcome::Done) {
    // Counted first: a report that cannot be written ends the run, which
    // then says how many scripts are converted.
    ++ModifiedCount;
    platform::WriteLine(ReportLine(work));
  }
  return outcome;
}

std::string Count(size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

class RewriteSink : public Sink {
 public:
  RewriteSink(const Options& options, const GivenCommand& command, const std::vector<GivenPath>& paths,
              platform::FileSystem& files)
      : options_(options), command_(command), files_(files), given_(paths, files), batch_(files, options.OneThread) {}

  const ReadPlan& Plan() const override { return RewritePlan(); }
  bool WritesElsewhere() const override { return BackupsStandWhereTheWalkReads(options_); }

  bool Take(FileWork& work) override {
    const bool wrote = TakeScript(work);
    // As the rewrite saw it: a file met again (a link, another name) is
    // read again once its new text is in place, whatever was read ahead.
    if (work.Kind == WorkKind::Scanned) {
      ++scripts_;
      if (work.UnlikePhp) ++unlikePhp_;
    }
    return wrote;
  }

  int32_t ModifiedCount() const override { return ModifiedCount_; }

  int Finish() override {
    try {
      CompleteBatch(true);
    } catch (platform::Error& error) {
      Stopped(error);
      throw;
    } catch (...) {
      LeaveWhatWaits("the run stopped before its new text replaced it");
      throw;
    }
    if (ModifiedCount_ == 0) platform::WriteLine("No files have been modified.");
    if (left_ == 0) return 0;
    platform::FlushOutput();
    platform::WriteErrorLine(left_ == 1 ? std::string("1 script was left as it was, named above with the cause.")
                                        : std::to_string(left_) +
                                              " scripts were left as they were, each named above with the cause.");
    return 1;
  }

  // With an option of the tool's own, and whenever its report lines could
  // not all be shown, one line: what it converted, where the backups are
  // and the command that undoes it; and where PHP finds other tags.
  std::vector<std::string> Summary() const override {
    if (!command_.OwnArguments && !platform::OutputClosed()) return {};
    std::string text = "Converted " + std::to_string(ModifiedCount_) + " of " + Count(scripts_, "script", "scripts") +
                       " (" + Count(tags_, "tag", "tags") + ")";
    if (ModifiedCount_ == 0)
      text += "; nothing to undo.";
    else if (options_.Backup == BackupPlace::None)
      text += "; no backups (--no-backup): only version control can undo it.";
    else
      text += (options_.Backup == BackupPlace::Beside ? std::string("; backups beside each as .bak") : "; backups in " + options_.BackupDir) +
              "; undo: " + UndoCommand(command_);
    std::vector<std::string> lines{text};
    if (unlikePhp_ > 0)
      lines.push_back("In " + Count(unlikePhp_, "script", "scripts") +
                      " PHP (short_open_tag=On) finds other tags than the textual rules rewrote; "
                      "--exact finds them as PHP does.");
    return lines;
  }

  std::vector<std::string> WaysOn() const override {
    std::vector<std::string> notes = StoppedNotes(command_, "converted", ModifiedCount_);
    if (ModifiedCount_ == 0) return notes;
    if (options_.Backup == BackupPlace::None)
      notes.push_back("To undo it: only version control can; there are no backups (--no-backup).");
    else
      notes.push_back("To undo it: " + UndoCommand(command_));
    return notes;
  }

 private:
  bool TakeScript(FileWork& work) {
    if (NamedNotFollowed(work)) return false;
    try {
      // A file met again is seen as it is once its new text is in place.
      if (work.Kind == WorkKind::Scanned && batch_.Holds(work.Stamp.Volume, work.Stamp.Index)) CompleteBatch(true);
      const bool putBack = SettleStopped(work, RewritePlan(), options_, files_);
      const WriteOutcome outcome = Commit(work);
      if (outcome == WriteOutcome::Pending) {
        pending_.push_back(ReportLine(work));
        pendingTags_.push_back(static_cast<size_t>(work.Edits.Tags()));
      }
      if (batch_.Full()) CompleteBatch(false);
      return putBack || outcome != WriteOutcome::Changed;
    } catch (platform::Error& error) {
      if (error.WholeRun()) {
        Stopped(error);
        throw;
      }
      Leave(work.Entry.Path, work.Kind == WorkKind::Failed ? ReadFailureCause(work, options_) : error.Message());
      return false;
    } catch (const platform::Interruption&) {
      // What is written whole is finished: a stop comes between scripts.
      CompleteBatch(true);
      throw;
    } catch (...) {
      LeaveWhatWaits("the run stopped before its new text replaced it");
      throw;
    }
  }

  // A failure that ends the run: the scripts whose new text waited are
  // named, and with an option of the tool's own the report is followed by
  // what was converted before it and the restore that undoes that.
  void Stopped(platform::Error& error) {
    LeaveWhatWaits("the run stopped before its new text replaced it");
    if (!command_.OwnArguments) return;
    if (ModifiedCount_ == 0) {
      error.AddNotes({"No script was converted before it."});
      return;
    }
    const std::string count = Count(static_cast<size_t>(ModifiedCount_), "script was", "scripts were");
    const std::string them = ModifiedCount_ == 1 ? "it" : "them";
    if (options_.Backup == BackupPlace::None)
      error.AddNotes({count + " converted before it, with no backups (--no-backup): no restore can undo " + them + "."});
    else
      error.AddNotes({count + " converted before it; " + UndoCommand(command_) + " puts " + them + " back."});
  }

  WriteOutcome Commit(FileWork& work) {
    std::string backup = BackupPathOf(work.Entry, options_);
    bool looked = false;
    if (work.Kind == WorkKind::Scanned && work.Edits.Tags() > 0 && !backup.empty()) {
      // What stands at the backup's place is judged by the script as it is
      // now, not as it was read ahead.
      if (ScanAgainIfChanged(work, RewritePlan(), options_, files_)) {
        if (work.Kind != WorkKind::Scanned || work.Edits.Tags() == 0)
          return CommitConversion(work, ModifiedCount_, options_, files_, {});
      } else {
        looked = work.Entry.From != Origin::StandardInput;
      }
      if (options_.Backup == BackupPlace::InFolder) CheckFolderPlace(backup);
      backup = BackupToMake(work, backup);
    }
    const WriteOutcome outcome =
        CommitConversion(work, ModifiedCount_, options_, files_, backup, batching_ ? &batch_ : nullptr, looked);
    if (outcome == WriteOutcome::Done) tags_ += static_cast<size_t>(work.Edits.Tags());
    if (outcome == WriteOutcome::Changed && work.Kind == WorkKind::Scanned && work.Edits.Tags() > 0)
      Leave(work.Entry.Path, "another program changed it, or has it open to write, while the run converted it; "
                             "it is as that program left it: run again to convert it");
    return outcome;
  }

  // Gives the new texts of the sealed batch their files' names, and with
  // all those of the batch filling too; reports each script it converts
  // and names those that changed meanwhile.
  void CompleteBatch(bool all) {
    do {
      const std::vector<ReplaceBatch::Result> results = batch_.Complete();
      // Taken out first: a report line that cannot be written ends the run,
      // and what waits then is only what is still pending.
      const auto done = static_cast<std::ptrdiff_t>(std::min(results.size(), pending_.size()));
      const std::vector<std::string> lines(std::make_move_iterator(pending_.begin()),
                                           std::make_move_iterator(pending_.begin() + done));
      const std::vector<size_t> tags(pendingTags_.begin(), pendingTags_.begin() + done);
      pending_.erase(pending_.begin(), pending_.begin() + done);
      pendingTags_.erase(pendingTags_.begin(), pendingTags_.begin() + done);
      // Counted before any is printed: a report that cannot be written ends
      // the run, and its count is of every script in place.
      for (size_t i = 0; i < lines.size(); ++i) {
        if (results[i].Failure.empty() && results[i].Outcome == WriteOutcome::Done) {
          ++ModifiedCount_;
          tags_ += tags[i];
        }
      }
      for (size_t i = 0; i < lines.size(); ++i) {
        const std::string path = lines[i].substr(0, lines[i].rfind('('));
        if (!results[i].Failure.empty()) {
          Leave(path, results[i].Failure);
        } else if (results[i].Outcome == WriteOutcome::Changed) {
          Leave(path, "another program changed it, or has it open to write, while the run converted it; it is as "
                      "that program left it: run again to convert it");
        } else {
          platform::WriteLine(lines[i]);
        }
      }
    } while (all && batch_.Pending() > 0);
  }

  // Names a script left as it was, and why.
  void Leave(const std::string& path, const std::string& why) {
    platform::FlushOutput();
    platform::WriteErrorLine(path + ": not converted: " + why);
    ++left_;
  }

  // Names the scripts whose new text waited when the run stopped: their
  // new texts are removed, and they are as they were.
  void LeaveWhatWaits(const std::string& why) {
    for (const std::string& line : pending_) {
      platform::FlushOutput();
      platform::WriteErrorLine(line.substr(0, line.rfind('(')) + ": not converted: " + why + "; it is as it was");
    }
    pending_.clear();
  }

  // A backup in a folder of its own never lands in a tree or on a path
  // being converted, whatever links lead there, nor on another script's
  // backup.
  void CheckFolderPlace(const std::string& backup) {
    const std::string resolved = files_.ResolvedPath(backup);
    if (!backups_.insert(resolved).second)
      throw platform::Error("EInOutError", "Cannot create file \"" + resolved +
                                               "\". Another script of this run is backed up there");
    // A backup folder that leads into what is converted fails every script.
    if (const std::string* given = given_.Holding(backup))
      throw platform::Error("EInOutError",
                            "Cannot create file \"" + resolved + "\". It is or lies in \"" + *given + "\", which is converted",
                            true);
  }

  // The backup to make for the script of work: backup, or none when what
  // stands there is a backup a run made of an older text of the script
  // (the original of an earlier conversion, or the script's own bytes),
  // which is kept. Anything else there is never replaced: the script is
  // left, with both named.
  std::string BackupToMake(FileWork& work, const std::string& backup) {
    const platform::EntryKind kind = files_.KindOf(backup);
    if (kind == platform::EntryKind::None) return backup;
    const std::string shown = files_.PlaceOf(backup);
    const std::string wayOut = " and is kept: move it away, or keep the backups elsewhere with --backup-dir";
    if (kind != platform::EntryKind::File)
      throw platform::Error("EInOutError", "Cannot create file \"" + shown + "\". It is a link or a folder, not a backup of \"" +
                                               work.Entry.Path + "\"," + wayOut);
    ReadBackup(work, backup, options_, files_);
    if (BackupLookOf(work).State != BackupState::Found) return backup;
    if (!BackupLookOf(work).Lineage)
      throw platform::Error("EInOutError", "Cannot create file \"" + shown + "\". It holds other text than a backup of \"" +
                                               work.Entry.Path + "\"" + wayOut);
    if (const std::string why = NotOwnBackup(work, files_); !why.empty())
      throw platform::Error("EInOutError", "Cannot create file \"" + shown + "\". It is no backup a run made of \"" +
                                               work.Entry.Path + "\" (" + why + ")" + wayOut);
    return {};
  }

  const Options& options_;
  const GivenCommand command_;
  int32_t ModifiedCount_ = 0;
  size_t scripts_ = 0;    // read and scanned
  size_t unlikePhp_ = 0;  // scripts in which PHP finds other tags
  platform::FileSystem& files_;
  GivenTrees given_;
  std::set<std::string> backups_;
  size_t left_ = 0;
  // Without backups, new texts are flushed to disk many at a time; the
  // report lines of those waiting, in order.
  const bool batching_ = options_.Backup == BackupPlace::None;
  ReplaceBatch batch_;
  std::vector<std::string> pending_;
  std::vector<size_t> pendingTags_;
  size_t tags_ = 0;
};

}  // namespace

std::unique_ptr<Sink> MakeRewrite(const Options& options, const GivenCommand& command,
                                  const std::vector<GivenPath>& paths, platform::FileSystem& files) {
  return std::make_unique<RewriteSink>(options, command, paths, files);
}

void ConvertFile(const std::string& Path, int32_t& ModifiedCount, const Options& options, platform::FileSystem& files) {
  platform::CheckInterrupt();
  // Kept from file to file, so that its buffers are allocated for the
  // largest file once instead of for every file.
  static FileWork work;
  work.Reset(WalkEntry{Path, Origin::Walked, {}, false, {}});
  ScanFile(work, RewritePlan(), options, files);
  CommitConversion(work, ModifiedCount, options, files, Path + ".bak");
}
