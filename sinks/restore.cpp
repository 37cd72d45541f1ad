// The restore: each script's backup is put back in its place, when the
// script is what a conversion made of that backup.

#include "commit/backups.h"
#include "commit/restore.h"
#include "sinks/sinks.h"
#include "scan/scan.h"
#include "platform/platform.h"

namespace {

class Restore : public Sink {
 public:
  Restore(const Options& options, const GivenCommand& command, const std::vector<GivenPath>& paths,
          platform::FileSystem& files)
      : options_(options), command_(command), files_(files), given_(paths, files) {
    // The script is only read; its backup is looked at with it.
    plan_.FindEdits = false;
    plan_.FailUnlisted = true;
    plan_.ReadBeside = ReadBeside([this](const WalkEntry& entry) { return BackupPathOf(entry, options_); });
  }

  const ReadPlan& Plan() const override { return plan_; }
  bool WritesElsewhere() const override { return BackupsStandWhereTheWalkReads(options_); }

  bool Take(FileWork& work) override {
    if (NamedNotFollowed(work)) return false;
    const std::string& path = work.Entry.Path;
    try {
      // Acts only on what it has looked at since the last change: the
      // script or its backup may have changed while it waited its turn.
      if (!SettleStopped(work, plan_, options_, files_) && work.Kind == WorkKind::Scanned)
        ScanAgainIfChanged(work, plan_, options_, files_);
      if (work.Kind == WorkKind::Failed) std::rethrow_exception(work.Failure);
      if (work.Kind != WorkKind::Scanned || BackupLookOf(work).State == BackupState::None) return false;
      if (std::string why = Refusal(work); !why.empty()) return Keep(path, why);
      const std::string backup = BackupPathOf(work.Entry, options_);
      if (RestoreBackup(files_, path, work.Stamp, backup, BackupLookOf(work).Stamp) != WriteOutcome::Done)
        return Keep(path, "another program changed it or its backup, or has it open to write, while the run "
                          "restored it; run the restore again");
      platform::WriteLine(path + "(restored)");
      if (options_.Backup == BackupPlace::InFolder) RemoveEmptiedFolders(backup);
      ++restored_;
      return true;
    } catch (const platform::Error& error) {
      if (error.WholeRun()) throw;
      return Keep(path, error.Message());
    }
  }

  int32_t ModifiedCount() const override { return restored_; }
  std::vector<std::string> WaysOn() const override { return StoppedNotes(command_, "restored", restored_); }

  int Finish() override {
    if (restored_ == 0 && kept_ == 0) platform::WriteLine("No files have been restored.");
    platform::FlushOutput();
    std::string summary = "Restored " + std::to_string(restored_) + (restored_ == 1 ? " script" : " scripts");
    if (kept_ > 0)
      summary += kept_ == 1 ? "; 1 was left as it is, with its backup, for the reason given"
                            : "; " + std::to_string(kept_) + " were left as they are, with their backups, for the reasons given";
    platform::WriteErrorLine(summary + ".");
    return kept_ > 0 ? 1 : 0;
  }

 private:
  bool Keep(const std::string& path, const std::string& why) {
    platform::WriteLine(path + ": not restored: " + why);
    ++kept_;
    return false;
  }

  // Why the backup is not put back; empty when it is.
  std::string Refusal(const FileWork& work) {
    // A backup folder that leads into what the run was given holds
    // scripts, no backups.
    if (options_.Backup == BackupPlace::InFolder)
      if (const std::string* given = given_.Holding(BackupPathOf(work.Entry, options_)))
        return "its backup's place is or lies in \"" + *given + "\", which the run was given, so is no backup";
    // A stopped run's second name: putting it back only takes that away.
    const BackupLook& look = BackupLookOf(work);
    if (look.State == BackupState::Same) return {};
    const bool forced = options_.Restore == RestoreRule::Force;
    if (const std::string why = NotOwnBackup(work, files_); !why.empty() && !forced)
      return std::string("\"").append(files_.PlaceOf(look.Path)) + "\" is no backup a run made of it (" + why +
             "; --force restores it)";
    // Whichever options made it: the backup is its original.
    if (look.Lineage) return {};
    if (!look.Convertible)
      return "the backup holds no tag a conversion rewrites, so no conversion made it (left as it is, even with "
             "--force)";
    if (forced) return {};
    return "changed since it was converted (--force restores it)";
  }

  // The folders of the backup folder that the backup's going emptied, up
  // to the backup folder itself, which is left.
  void RemoveEmptiedFolders(const std::string& backup) const {
    std::string folder = backup;
    for (;;) {
      const size_t end = folder.find_last_of(platform::kSeparator);
      if (end == std::string::npos) return;
      folder.resize(end);
      if (folder.size() <= options_.BackupDir.size() || !files_.RemoveFolderIfEmpty(folder)) return;
    }
  }

  const Options& options_;
  const GivenCommand command_;
  platform::FileSystem& files_;
  int32_t restored_ = 0;
  ReadPlan plan_;
  GivenTrees given_;
  size_t kept_ = 0;
};

}  // namespace

std::unique_ptr<Sink> MakeRestore(const Options& options, const GivenCommand& command,
                                  const std::vector<GivenPath>& paths, platform::FileSystem& files) {
  return std::make_unique<Restore>(options, command, paths, files);
}
