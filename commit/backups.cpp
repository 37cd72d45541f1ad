// Reading what stands at a script's backup place and beside it, with the
// script, and judging whether a run made that backup.

#include "commit/backups.h"

#include "commit/lineage.h"
#include "scan/scan.h"

namespace {

// What a rewrite or a restore reads with a script.
class ReadWithScript final : public Companions {
 public:
  BackupLook Backup;
  StoppedRewrite Journal;

  void Identities(std::vector<platform::FileId>& ids) const override {
    if (Backup.State != BackupState::None) ids.push_back({Backup.Stamp.Volume, Backup.Stamp.Index});
  }
  bool IsStillCurrent(platform::FileSystem& files) const override {
    if (Backup.Path.empty()) return true;
    platform::FileStamp now;
    const bool found = files.Stamp(Backup.Path, now);
    return Backup.State == BackupState::None ? !found : found && now == Backup.Stamp;
  }
  void Reset() override {
    Backup.Reset();
    Journal = {};
  }
  void Trim(size_t keep) override {
    if (Backup.Bytes.Capacity() > keep) Backup.Bytes = platform::Buffer();
  }
};

// Only this unit puts anything in FileWork::Also.
ReadWithScript& ReadOf(FileWork& work) {
  if (!work.Also) work.Also = std::make_unique<ReadWithScript>();
  return static_cast<ReadWithScript&>(*work.Also);
}

const ReadWithScript* ReadOf(const FileWork& work) { return static_cast<const ReadWithScript*>(work.Also.get()); }

}  // namespace

const BackupLook& BackupLookOf(const FileWork& work) {
  static const BackupLook none;
  const ReadWithScript* read = ReadOf(work);
  return read ? read->Backup : none;
}

const StoppedRewrite& JournalOf(const FileWork& work) {
  static const StoppedRewrite none;
  const ReadWithScript* read = ReadOf(work);
  return read ? read->Journal : none;
}

bool ReadBackup(FileWork& work, const std::string& backupPath, const ScanOptions& options,
                platform::FileSystem& files, const ReadBudget& budget) {
  BackupLook& look = ReadOf(work).Backup;
  look.Path = backupPath;
  platform::FileStamp backupStamp;
  if (!files.Stamp(backupPath, backupStamp)) {
    look.State = BackupState::None;
    return true;
  }
  look.Stamp = backupStamp;
  if (backupStamp.Volume == work.Stamp.Volume && backupStamp.Index == work.Stamp.Index) {
    // A backup folder that resolves onto the tree can name the script
    // itself: removing that "second name" would remove the script. (A link
    // at the backup's name that leads to the script is a name of its own.)
    if (files.PlaceOf(backupPath) == files.PlaceOf(work.Entry.Path))
      throw platform::Error("EInOutError", "Cannot create file \"" + files.PlaceOf(backupPath) +
                                               "\". It is the script itself, not a backup of it");
    look.State = BackupState::Same;
    return true;
  }
  look.State = BackupState::Found;
  const std::unique_ptr<platform::OpenFile> backup = files.Open(backupPath);
  if (budget && !budget(backup->Size())) return false;
  look.Mark = backup->Mark();
  const std::string_view bytes = backup->Read(look.Bytes, false);
  look.Lineage = FindConversions(bytes, work.Whole(), options);
  look.Convertible = look.Lineage ? !look.Lineage->empty() : false;
  if (!look.Convertible)
    for (TagRules rules : {TagRules::Textual, TagRules::Php}) {
      ScanOptions any = options;
      any.Rules = rules;
      any.Encoding = TextEncoding::AsItIs;
      look.Convertible = look.Convertible || ConversionOf(bytes, any).has_value();
    }
  return true;
}

decltype(ReadPlan::ReadBeside) ReadBeside(std::function<std::string(const WalkEntry&)> backupOf) {
  return [backupOf = std::move(backupOf)](FileWork& work, platform::OpenFile& file, const ScanOptions& options,
                                          platform::FileSystem& files, const ReadBudget& budget) {
    // What a run stopped while writing it in place left beside it.
    if (files.Can().Journal && work.Entry.MayHaveJournal)
      ReadOf(work).Journal = FindStoppedRewrite(files, file, work.Whole());
    return !backupOf || ReadBackup(work, backupOf(work.Entry), options, files, budget);
  };
}

std::string NotOwnBackup(const FileWork& work, platform::FileSystem& files) {
  const BackupLook& backup = BackupLookOf(work);
  if (backup.State != BackupState::Found) return {};
  const platform::BackupMark& mark = backup.Mark;
  if (mark.Kept) {
    if (!mark.Present) return "it bears no mark of a backup this tool made";
    if (mark.Index != backup.Stamp.Index) return "it is a copy of a backup, not the backup itself";
    if (mark.Of != files.PlaceOf(work.Entry.Path)) return "it is the backup of \"" + mark.Of + "\"";
    // Made for this script: by the running user, or a second name of the
    // script's own file.
    if (backup.Stamp.Owner != work.Stamp.Owner && backup.Stamp.Owner != files.User())
      return std::string("it belongs to user ").append(std::to_string(backup.Stamp.Owner)) +
             ", who owns neither the script nor the run";
    return {};
  }
  // Where no marks are kept, a backup has what the script had.
  if (backup.Stamp.Owner != work.Stamp.Owner || backup.Stamp.Group != work.Stamp.Group ||
      backup.Stamp.Mode != work.Stamp.Mode)
    return "its owner, group or permissions are not the script's";
  return {};
}
