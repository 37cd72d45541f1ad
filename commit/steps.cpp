/*
 * Every step here trusts a FileStamp rather than a name: before a name is removed or replaced,
 * Look reads what stands there now and the stamps are compared. New content is written into a
 * Temporary, closed, and only then given its name by Name or ReplaceChecked. Until it is marked as
 * kept, the destructors of Temporary and MadeBackup take the new files away again, so an exception
 * at a step before that undoes the work.
 */
#include "commit/steps.h"

using platform::Entry;
using platform::FileStamp;
using platform::FileSystem;
using platform::Place;

// An index is unique only within its volume, so both must match.
bool IsSameFile(const FileStamp& one, const FileStamp& other) {
  return one.Volume == other.Volume && one.Index == other.Index;
}

bool IsUnchanged(const FileStamp& was, const FileStamp& now, bool anyChangeTime) {
  return IsSameFile(was, now) && was.Size == now.Size && was.Modified == now.Modified && was.Mode == now.Mode &&
         was.Owner == now.Owner && was.Group == now.Group && was.Links == now.Links &&
         (anyChangeTime || was.Changed == now.Changed);
}

// An empty place, a missing name or another file's stamp ends this quietly, and Remove's result is
// dropped: destructors call it during cleanup.
void RemoveOwn(FileSystem& files, const Place& place, const FileStamp& made) {
  Entry there;
  if (place && files.Look(place, there) && IsSameFile(there.Stamp, made)) files.Remove(place);
}

Temporary::Temporary(FileSystem& files, std::unique_ptr<platform::Writer> made, const std::string& shownPath)
    : files_(files), file_(std::move(made)) {
  // When Fail raises here the destructor does not run, so the other methods can count on file_
  // being set.
  if (!file_) files.Fail(shownPath, platform::Access::Create);
}

Temporary::~Temporary() {
  if (!closed_) file_->Close();
  if (!kept_) RemoveOwn(files_, file_->At(), file_->Made());
}

void Temporary::Close(bool flush) {
  if (closed_) return;
  // Set before anything can throw, so that the destructor does not close the file a second time.
  closed_ = true;
  const bool flushed = !flush || file_->Flush();
  // Close stands first in the test, so the file is closed even when the flush failed.
  if (!file_->Close() || !flushed) throw platform::Error("EWriteError", "Stream write error", true);
}

void Temporary::Name(const Place& to) {
  Close(false);
  if (!files_.Name(file_->At(), to)) files_.Fail(to.Shown, platform::Access::Create);
  // Reached only once the name is taken; a failure above leaves the new file to the destructor.
  kept_ = true;
}

MadeBackup::~MadeBackup() {
  if (kept_) return;
  if (place_) RemoveOwn(files_, place_, made_);
  if (markedFile_) markedFile_->TakeMarkOff();
}

WriteOutcome ReplaceChecked(FileSystem& files, const Place& from, const FileStamp& made, const Place& to,
                            const FileStamp& expected, const platform::ReadLease* lease, const std::string& shownPath,
                            bool swap, platform::RenameWay way, std::optional<FileStamp>* replaced) {
  Entry now;
  // A null lease counts as unbroken.
  if (!files.Look(to, now) || !IsUnchanged(expected, now.Stamp) || (lease && lease->Broken()))
    return WriteOutcome::Changed;
  if (swap && files.Can().Exchange) {
    switch (files.Exchange(from, to)) {
      case platform::ExchangeResult::Exchanged: {
        // Another program put a file at the name since: it stays, and what
        // went out, which that file replaced, goes.
        Entry in;
        if (!files.Look(to, in) || !IsSameFile(in.Stamp, made)) {
          files.Remove(from);
          return WriteOutcome::Changed;
        }
        // What went out must be what was looked at, and nobody may have
        // opened it to write meanwhile; else it goes back.
        Entry out;
        if (!files.Look(from, out) || !IsUnchanged(expected, out.Stamp, true) || (lease && lease->Broken())) {
          files.Exchange(to, from);
          return WriteOutcome::Changed;
        }
        if (replaced)
          *replaced = out.Stamp;
        else
          files.Remove(from);
        return WriteOutcome::Done;
      }
      case platform::ExchangeResult::Failed:
        // Fail raises, so control does not run on into the next case.
        files.Fail(shownPath, platform::Access::Create);
      case platform::ExchangeResult::Unsupported:
        break;  // the look above is the last before the rename
    }
  }
  // Reached without swap, without the Exchange ability, or when this exchange turned out to be
  // unsupported.
  if (!files.Rename(from, to, way)) files.Fail(shownPath, platform::Access::Create);
  return WriteOutcome::Done;
}

void WriterSink::Write(std::string_view bytes) {
  if (mayStop_) platform::CheckInterrupt();
  if (!file_.Write(bytes)) {
    if (shownPath_.empty()) throw platform::Error("EWriteError", "Stream write error", true);
    files_.Fail(shownPath_, platform::Access::Create);
  }
  written_ += bytes.size();
}

// Unlike Write, this does not look for a requested stop. The count adds up piece sizes, not the
// furthest offset: 10 bytes at 100 and 5 at 0 give 15.
void WriterSink::WriteAt(uint64_t offset, std::string_view bytes) {
  if (!file_.WriteAt(offset, bytes)) {
    if (shownPath_.empty()) throw platform::Error("EWriteError", "Stream write error", true);
    files_.Fail(shownPath_, platform::Access::Create);
  }
  written_ += bytes.size();
}

Place PlaceOfBackup(FileSystem& files, const platform::OpenFile& file, const std::string& backupPath) {
  // Compared as exact text: another spelling of the same path goes through PlaceIn.
  if (backupPath == file.Path() + ".bak") return file.Entry().With(".bak");
  return files.PlaceIn(backupPath);
}

void CopyBackup(FileSystem& files, platform::OpenFile& file, const Place& content, const Place& backup,
                const std::string& markOf, MadeBackup& made) {
  Temporary copy(files, files.CopyOf(file, content, backup), backup.Shown);
  // A mark that cannot be put (a place too long for the file system's
  // attributes) leaves a backup that a restore names and --force restores.
  if (files.Can().Marks && !markOf.empty()) copy.File().PutMark(markOf);
  copy.Close(true);
  const FileStamp copied = copy.Made();
  copy.Name(backup);
  // Handed over only after the name is taken: before that copy removes the file, from here on made
  // does.
  made.Made(backup, copied);
}
