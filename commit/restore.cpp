// Putting a backup back: a second name taken away, a rename after a last
// look, a copy from another volume, or the backup's text written in place
// over a script with other names.

#include "commit/restore.h"

#include "commit/in_place.h"

using platform::Entry;
using platform::FileStamp;
using platform::FileSystem;
using platform::OpenFile;
using platform::Place;

WriteOutcome RestoreBackup(FileSystem& files, const std::string& path, const FileStamp& script,
                           const std::string& backupPath, const FileStamp& backupStamp) {
  const platform::Abilities can = files.Can();
  files.CheckPath(path);
  files.CheckPath(backupPath);
  const std::unique_ptr<OpenFile> file = files.Open(path);
  // Acts only on what was looked at: the script and its backup as read.
  const Place target = file->Content();
  Entry current;
  if (file->Stamp() != script || !files.Look(target, current) || !IsUnchanged(file->Stamp(), current.Stamp))
    return WriteOutcome::Changed;
  const Place backup = PlaceOfBackup(files, *file, backupPath);
  Entry kept;
  if (!files.Look(backup, kept)) files.Fail(backupPath, platform::Access::Open);
  // Only what a run made is put back: a link at the backup's name could
  // lead anywhere.
  if (kept.Kind != platform::EntryKind::File)
    throw platform::Error("EInOutError",
                          "Cannot open file \"" + files.AbsolutePath(backupPath) + "\". Not a regular file");
  if (kept.Stamp != backupStamp) return WriteOutcome::Changed;
  if (can.ReadersBlockWriters) file->Close();
  const auto writing = files.BeginWriting({current.Stamp, kept.Stamp});
  platform::CheckInterrupt();
  if (IsSameFile(current.Stamp, kept.Stamp)) {
    // A stopped run's second name: the script is the original already.
    if (!files.Remove(backup)) files.Fail(backupPath, platform::Access::Create);
    if (can.Marks) file->TakeMarkOff();
    return WriteOutcome::Done;
  }
  const std::unique_ptr<OpenFile> from = files.OpenAt(backup);
  if (!from) files.Fail(backupPath, platform::Access::Open);
  if (!IsUnchanged(kept.Stamp, from->Stamp())) return WriteOutcome::Changed;

  if (current.Stamp.Links > 1) {
    // Every name of the script must see the old text again: it is written
    // in place, as a rewrite writes it.
    std::string original;
    from->Read(original);
    original.resize(kept.Stamp.Size);
    const platform::ContentWriter contents = [&](platform::ContentSink& sink) { sink.Write(original); };
    if (!can.Journal) {
      // The backup stays until the script is whole.
      from->Close();
      WriteOver(files, target, path, contents, true, backupPath);
      files.Remove(backup);
      return WriteOutcome::Done;
    }
    std::string now;
    file->Read(now);
    now.resize(current.Stamp.Size);
    const WriteOutcome outcome = WriteInPlace(files, *file, target, now, contents);
    if (outcome != WriteOutcome::Done) return outcome;
    // With the backup's times, as a rename would give them.
    if (const std::unique_ptr<platform::Writer> to = files.OpenToWrite(target)) to->SetTimes(from->Times());
    RemoveOwn(files, backup, kept.Stamp);
    return WriteOutcome::Done;
  }

  std::unique_ptr<platform::ReadLease> lease;
  if (can.Leases) {
    lease = file->TakeLease();
    if (lease->Busy()) return WriteOutcome::Changed;
  }
  if (can.ReadersBlockWriters) from->Close();
  WriteOutcome outcome;
  if (kept.Stamp.Volume == current.Stamp.Volume) {
    outcome = ReplaceChecked(files, backup, kept.Stamp, target, current.Stamp, lease.get(), path, false,
                             platform::RenameWay::Move);
  } else {
    // On another volume: a whole copy beside the script, with the backup's
    // attributes and times, takes its place; then the backup goes.
    Temporary copy(files, files.CopyOf(*from, backup, target), path);
    copy.Close(true);
    outcome = ReplaceChecked(files, copy.At(), copy.Made(), target, current.Stamp, lease.get(), path, true,
                             platform::RenameWay::Move);
    if (outcome == WriteOutcome::Done) {
      copy.Keep();
      RemoveOwn(files, backup, kept.Stamp);
    }
  }
  // The file it became is the original again, unmarked.
  if (outcome == WriteOutcome::Done && can.Marks) from->TakeMarkOff();
  return outcome;
}
