// Rewriting a script by replacing it: the backup, a second name of the
// file or a copy; the new text in a new file; the last look before it
// takes the script's name; and batches of new texts flushed together.

#include "commit/replace.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "commit/in_place.h"

using platform::Entry;
using platform::FileStamp;
using platform::FileSystem;
using platform::OpenFile;
using platform::Place;

namespace {

// Gives the file open as file (at target) the name backup as well, marked
// as the backup of markOf, or where no such link can be made a marked copy.
void LinkBackup(FileSystem& files, OpenFile& file, const Place& target, const FileStamp& read, const Place& backup,
                const std::string& markOf, MadeBackup& made) {
  if (files.Can().Marks) {
    switch (file.PutMark(markOf)) {
      case platform::MarkResult::Refused:
        // A file the user may not mark gets a copy of the user's own.
        return CopyBackup(files, file, target, backup, markOf, made);
      case platform::MarkResult::Put:
        made.MarkedFile(file);
        break;
      case platform::MarkResult::Unsupported:
        break;
    }
  }
  if (file.LinkAs(target, backup, backup.Shown) == platform::LinkResult::CannotLink)
    return CopyBackup(files, file, target, backup, markOf, made);
  Entry linked;
  if (files.Look(backup, linked) && IsSameFile(linked.Stamp, read)) {
    made.Made(backup, linked.Stamp);
    return;
  }
  // The name led to another file meanwhile: that one is no backup.
  files.Remove(backup);
  throw platform::Error("EInOutError", "Cannot create file \"" + files.AbsolutePath(backup.Shown) +
                                           "\". The file changed while it was backed up");
}

// A lease that holds nothing, where the file system has none.
class NoLease final : public platform::ReadLease {
 public:
  bool Busy() const override { return false; }
  bool Broken() const override { return false; }
  void Release() override {}
};

std::unique_ptr<platform::ReadLease> LeaseOn(FileSystem& files, OpenFile& file) {
  if (!files.Can().Leases) return std::make_unique<NoLease>();
  return file.TakeLease();
}

}  // namespace

WriteOutcome Rewrite(FileSystem& files, OpenFile& file, std::string_view old, const platform::ContentWriter& contents,
                     const std::string& backupPath, const std::string& markOf, ReplaceBatch* batch) {
  const platform::Abilities can = files.Can();
  const std::string path = file.Path();
  const bool keepBackup = !backupPath.empty();
  if (keepBackup) files.CheckPath(backupPath);
  // A link is written through, as opening it would: its target is replaced.
  const Place target = file.Content();
  const FileStamp read = file.Stamp();
  // Linking, copying and replacing open the file themselves there.
  if (can.ReadersBlockWriters) file.Close();
  const auto writing = files.BeginWriting({read});
  Entry now;
  if (!files.Look(target, now) || !IsUnchanged(read, now.Stamp)) return WriteOutcome::Changed;
  const Place backup = keepBackup ? PlaceOfBackup(files, file, backupPath) : Place{};
  // An interrupted run may have left the backup linked to the file already:
  // that name is no other user of the file, and is the backup wanted. A
  // symbolic link there is no second name of the file.
  Entry there;
  const bool backedUp =
      keepBackup && read.Links > 1 && files.Look(backup, there) && there.Kind == platform::EntryKind::File &&
      IsSameFile(there.Stamp, read);
  const uint32_t links = read.Links - (backedUp ? 1 : 0);
  platform::CheckInterrupt();

  if (links > 1) {
    // Every name of the file must see the new text: it is written in place.
    // A stopped run's second name would see the new text too: the backup
    // is a copy.
    if (backedUp) files.Remove(backup);
    return RewriteInPlace(files, file, target, old, contents, keepBackup ? backup : Place{}, markOf);
  }

  MadeBackup made(files);
  // Another program that opens the file to write from now on is noticed;
  // one that has it open to write already is waited for by no one.
  const std::unique_ptr<platform::ReadLease> lease = LeaseOn(files, file);
  if (lease->Busy()) return WriteOutcome::Changed;
  // The old bytes stay where they are, under the backup's name.
  if (keepBackup && !backedUp) {
    LinkBackup(files, file, target, read, backup, markOf, made);
  } else if (keepBackup && can.Marks && !file.Mark().Present &&
             file.PutMark(markOf) == platform::MarkResult::Put) {
    made.MarkedFile(file);
  }
  // What the backup and its mark changed of the file (its names, its change
  // time), and nothing else.
  FileStamp expected;
  if (!file.StampNow(expected)) files.Fail(path, platform::Access::Create);
  if (expected.Size != read.Size || expected.Modified != read.Modified || expected.Mode != read.Mode ||
      expected.Owner != read.Owner || expected.Group != read.Group)
    return WriteOutcome::Changed;

  Temporary replacement(files, files.Create(target, read), path);
  replacement.File().TakeAttributesOf(file);
  WriterSink sink(files, replacement.File(), true);
  sink.AllowWritesAt();
  contents(sink);
  platform::CheckInterrupt();
  // Without a backup the old text has no other name: the new one must be
  // on disk before it takes the script's.
  if (!keepBackup && batch && can.Batches) {
    replacement.Close(false);
    batch->Add(replacement, target, expected, path, sink.Written());
    lease->Release();
    file.Close();
    return WriteOutcome::Pending;
  }
  replacement.Close(!keepBackup);
  const WriteOutcome outcome = ReplaceChecked(files, replacement.At(), replacement.Made(), target, expected,
                                              lease.get(), path, true, platform::RenameWay::Replace);
  lease->Release();
  if (outcome == WriteOutcome::Done) {
    replacement.Keep();
    made.Keep();
    // The mark stays with the backup, not with the new file.
    file.Close();
  }
  return outcome;
}

// --- Removing what was replaced ------------------------------------------------

// Removes the old files that new ones replaced without a backup, on a
// thread of its own where the file system allows it: freeing their blocks
// costs about as much as writing the new ones, and the run need not wait
// for it but at its end. Elsewhere each goes at once.
class Remover {
 public:
  explicit Remover(FileSystem& files) : files_(files), threads_(files.Can().Threads) {}
  ~Remover() { Finish(); }
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;

  void Add(const Place& place, const FileStamp& file) {
    if (!threads_) return RemoveOwn(files_, place, file);
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Work(); });
    waiting_.push_back({place, file});
    wake_.notify_one();
  }

  // Returns once everything handed to it is removed.
  void Finish() {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      done_ = true;
      wake_.notify_one();
    }
    thread_.join();
    done_ = false;
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return done_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      const auto [place, file] = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      try {
        RemoveOwn(files_, place, file);
      } catch (...) {
        // What cannot be removed stays under the run's temporary name.
      }
      lock.lock();
    }
  }

  FileSystem& files_;
  const bool threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Place, FileStamp>> waiting_;
  std::thread thread_;
  bool done_ = false;
};

// --- Batches -----------------------------------------------------------------

ReplaceBatch::ReplaceBatch(FileSystem& files) : files_(files), replaced_(std::make_unique<Remover>(files)) {}

ReplaceBatch::~ReplaceBatch() {
  RemoveAll();
  replaced_->Finish();
}

void ReplaceBatch::Add(Temporary& replacement, const Place& target, const FileStamp& expected,
                       const std::string& shownPath, uint64_t size) {
  pending_.push_back({replacement.At(), replacement.Made(), target, expected, shownPath});
  replacement.Keep();
  bytes_ += size;
}

bool ReplaceBatch::Holds(uint64_t volume, uint64_t index) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const Waiting& file) {
    return file.Expected.Volume == volume && file.Expected.Index == index;
  });
}

void ReplaceBatch::RemoveAll() {
  for (const Waiting& file : pending_) RemoveOwn(files_, file.Temporary, file.Made);
  pending_.clear();
  bytes_ = 0;
}

// Flushes each file system the new files are on, once.
void ReplaceBatch::Flush() {
  std::vector<uint64_t> flushed;
  for (const Waiting& file : pending_) {
    if (std::find(flushed.begin(), flushed.end(), file.Made.Volume) != flushed.end()) continue;
    if (!files_.FlushVolume(file.Temporary)) {
      RemoveAll();
      throw platform::Error("EWriteError", "Stream write error", true);
    }
    flushed.push_back(file.Made.Volume);
  }
}

// Gives one new file its name, after a look at the script it replaces,
// which is left for the remover, closed, under the new file's old name.
WriteOutcome ReplaceBatch::Replace(const Waiting& file) {
  std::optional<FileStamp> old;
  WriteOutcome outcome;
  {
    const std::unique_ptr<OpenFile> script = files_.OpenAt(file.Target);
    if (!script || !IsUnchanged(file.Expected, script->Stamp())) return WriteOutcome::Changed;
    const std::unique_ptr<platform::ReadLease> lease = LeaseOn(files_, *script);
    if (lease->Busy()) return WriteOutcome::Changed;
    outcome = ReplaceChecked(files_, file.Temporary, file.Made, file.Target, file.Expected, lease.get(),
                             file.ShownPath, true, platform::RenameWay::Replace, &old);
  }
  // Exchanged out whole (where the file system could exchange): removed by
  // the remover once nothing here holds it open.
  if (outcome == WriteOutcome::Done && old) replaced_->Add(file.Temporary, *old);
  return outcome;
}

std::vector<ReplaceBatch::Result> ReplaceBatch::Complete() {
  std::vector<Result> results;
  if (pending_.empty()) return results;
  Flush();
  for (const Waiting& file : pending_) {
    Result& result = results.emplace_back();
    try {
      result.Outcome = Replace(file);
    } catch (const platform::Error& error) {
      result.FailureClass = error.ClassName();
      result.Failure = error.Message();
    }
    if (result.Outcome != WriteOutcome::Done || !result.Failure.empty()) RemoveOwn(files_, file.Temporary, file.Made);
  }
  pending_.clear();
  bytes_ = 0;
  return results;
}
