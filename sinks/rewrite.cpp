// The rewrite: each script with a tag to rewrite is reported, backed up and
// written anew.

#include <set>

#include "scan/scan.h"
#include "sinks/sinks.h"
#include "platform/platform.h"

namespace {

// A script to rewrite stays open from its read to its rewrite.
const ReadPlan& RewritePlan() {
  static const ReadPlan plan = [] {
    ReadPlan rewrite;
    rewrite.KeepOpen = true;
    return rewrite;
  }();
  return plan;
}

// Rewrites the file of work if it is a script with at least one tag to
// rewrite: reports it, backs it up (at backupPath; none when empty), writes
// the new text and adds one to ModifiedCount. A file that is no longer what
// was read is read and scanned again first; a failure kept in work is
// raised. Returns whether it wrote.
// Without a backup and with a batch, the new text waits in the batch to
// replace the file.
bool CommitConversion(FileWork& work, int32_t& ModifiedCount, const Options& options, const std::string& backupPath,
                      platform::ReplaceBatch* batch = nullptr) {
  if (work.Kind == WorkKind::Failed) std::rethrow_exception(work.Failure);
  if (work.Kind != WorkKind::Scanned || work.Edits.Tags() == 0) return false;
  const std::string& Path = work.Entry.Path;
  // Never written over with what was made of an older read: the path must
  // still name the file read, as it was then.
  std::unique_ptr<platform::SourceFile> file = std::move(work.File);
  platform::FileStamp now;
  if (!file || !platform::GetFileStamp(Path, now) || now != work.Stamp || !file->Resume()) {
    file = std::make_unique<platform::SourceFile>(Path);
    if (file->Stamp() != work.Stamp) {
      ScanOpenFile(work, *file, RewritePlan(), options);
      if (work.Edits.Tags() == 0) return false;
    }
  }
  platform::WriteLine(Path + "(" + std::to_string(work.Edits.Tags()) + ")");
  if (options.Backup == BackupPlace::InFolder) {
    const size_t folder = backupPath.find_last_of(platform::kSeparator);
    platform::CreateFolders(backupPath.substr(0, folder));
  }
  file->Rewrite([&](platform::ContentSink& sink) { WriteConverted(work, options, sink); }, backupPath, batch);
  ++ModifiedCount;
  return true;
}


class Rewrite : public Sink {
 public:
  Rewrite(const Options& options, int32_t& ModifiedCount, const std::vector<GivenPath>& paths)
      : options_(options), ModifiedCount_(ModifiedCount), given_(paths) {}

  const ReadPlan& Plan() const override { return RewritePlan(); }
  bool WritesElsewhere() const override { return BackupsStandWhereTheWalkReads(options_); }

  bool Take(FileWork& work) override {
    if (NamedNotFollowed(work)) return false;
    // A file met again is seen as it is once its new text is in place.
    if (work.Kind == WorkKind::Scanned && batch_.Holds(work.Stamp.Volume, work.Stamp.Index)) batch_.Complete();
    PutBackStopped(work, RewritePlan(), options_);
    std::string backup = BackupPathOf(work.Entry, options_);
    if (work.Kind == WorkKind::Scanned && work.Edits.Tags() > 0 && !backup.empty()) {
      // What stands at the backup's place is judged by the script as it is
      // now, not as it was read ahead.
      if (ScanAgainIfChanged(work, RewritePlan(), options_) && (work.Kind != WorkKind::Scanned || work.Edits.Tags() == 0))
        return CommitConversion(work, ModifiedCount_, options_, {});
      if (options_.Backup == BackupPlace::InFolder) CheckFolderPlace(backup);
      backup = BackupToMake(work, backup);
    }
    const bool changed = CommitConversion(work, ModifiedCount_, options_, backup, batching_ ? &batch_ : nullptr);
    if (batch_.Full()) batch_.Complete();
    return changed;
  }

  int Finish() override {
    batch_.Complete();
    if (ModifiedCount_ == 0) platform::WriteLine("No files have been modified.");
    return 0;
  }

 private:
  // A backup in a folder of its own never lands in a tree or on a path
  // being converted, whatever links lead there, nor on another script's
  // backup.
  void CheckFolderPlace(const std::string& backup) {
    const std::string resolved = platform::ResolvedPath(backup);
    if (!backups_.insert(resolved).second)
      throw platform::Error("EInOutError", "Cannot create file \"" + resolved +
                                               "\". Another script of this run is backed up there");
    if (const std::string* given = given_.Holding(backup))
      throw platform::Error("EInOutError", "Cannot create file \"" + resolved + "\". It is or lies in \"" +
                                               *given + "\", which is converted");
  }

  // The backup to make for the script of work: backup, or none when what
  // stands there already holds an older text of the script (the original
  // of an earlier conversion, or the script's own bytes), which is kept.
  // Anything else there is no backup of this script and is never
  // replaced: the run stops with both named.
  std::string BackupToMake(FileWork& work, const std::string& backup) {
    if (platform::KindOf(backup) != platform::EntryKind::File) return backup;
    ReadBackup(work, backup, options_);
    if (work.Backup.State != BackupState::Found) return backup;
    if (work.Backup.Lineage) return {};
    throw platform::Error("EInOutError", "Cannot create file \"" + platform::ResolvedPath(backup) +
                                             "\". It holds other text than a backup of \"" + work.Entry.Path +
                                             "\" and is kept: move it away, or keep the backups elsewhere with "
                                             "--backup-dir");
  }

  const Options& options_;
  int32_t& ModifiedCount_;
  GivenTrees given_;
  std::set<std::string> backups_;
  // Without backups, new texts are flushed to disk many at a time.
  const bool batching_ = options_.Backup == BackupPlace::None;
  platform::ReplaceBatch batch_;
};

}  // namespace

std::unique_ptr<Sink> MakeRewrite(const Options& options, int32_t& ModifiedCount,
                                   const std::vector<GivenPath>& paths) {
  return std::make_unique<Rewrite>(options, ModifiedCount, paths);
}

void ConvertFile(const std::string& Path, int32_t& ModifiedCount, const Options& options) {
  platform::CheckInterrupt();
  // Kept from file to file, so that its buffers are allocated for the
  // largest file once instead of for every file.
  static FileWork work;
  work.Reset(WalkEntry{Path, Origin::Walked, {}, false, {}});
  ScanFile(work, RewritePlan(), options);
  CommitConversion(work, ModifiedCount, options, Path + ".bak");
}
