// Rewriting a script by replacing it: the backup, a second name of the
// file or a copy; the new text in a new file; the last look before it
// takes the script's name; and batches of new texts flushed together.

#include "commit/replace.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "commit/in_place.h"

using platform::Entry;
using platform::FileStamp;
using platform::FileSystem;
using platform::OpenFile;
using platform::Place;

namespace {

// Gives the file open as file (at target) the name backup as well, marked
// as the backup of markOf, or where no such link can be made a marked copy.
// Returns, for a link, the file as the look at the link found it.
std::optional<FileStamp> LinkBackup(FileSystem& files, OpenFile& file, const Place& target, const FileStamp& read,
                                    const Place& backup, const std::string& markOf, MadeBackup& made) {
  if (files.Can().Marks) {
    switch (file.PutMark(markOf)) {
      case platform::MarkResult::Refused:
        // A file the user may not mark gets a copy of the user's own.
        CopyBackup(files, file, target, backup, markOf, made);
        return std::nullopt;
      case platform::MarkResult::Put:
        made.MarkedFile(file);
        break;
      case platform::MarkResult::Unsupported:
        break;
    }
  }
  if (file.LinkAs(target, backup, backup.Shown) == platform::LinkResult::CannotLink) {
    CopyBackup(files, file, target, backup, markOf, made);
    return std::nullopt;
  }
  Entry linked;
  if (files.Look(backup, linked) && IsSameFile(linked.Stamp, read)) {
    made.Made(backup, linked.Stamp);
    return linked.Stamp;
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
  std::optional<FileStamp> linked;
  if (keepBackup && !backedUp) {
    linked = LinkBackup(files, file, target, read, backup, markOf, made);
  } else if (keepBackup && can.Marks && !file.Mark().Present &&
             file.PutMark(markOf) == platform::MarkResult::Put) {
    made.MarkedFile(file);
  }
  // What the backup and its mark changed of the file (its names, its change
  // time), and nothing else.
  FileStamp expected;
  if (linked)
    expected = *linked;  // the same file, looked at once the backup was made
  else if (!file.StampNow(expected))
    files.Fail(path, platform::Access::Create);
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

// Removes the old files that new ones replaced without a backup, on
// threads of their own where the file system allows it: freeing a file's
// blocks costs about as much as writing a new one, and where the disk is
// told of every block freed (a file system mounted with "discard") each
// removal waits for the disk, so several go at once. The run need not
// wait for them but at its end. Elsewhere each goes at once.
class Remover {
 public:
  // workers: how many removals may wait for the disk at once.
  Remover(FileSystem& files, size_t workers) : files_(files), workers_(files.Can().Threads ? workers : 0) {}
  ~Remover() { Finish(); }
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;

  void Add(const Place& place, const FileStamp& file) {
    if (workers_ == 0) return RemoveOwn(files_, place, file);
    std::lock_guard lock(mutex_);
    if (threads_.size() < workers_ && waiting_.size() >= threads_.size()) threads_.emplace_back([this] { Work(); });
    waiting_.push_back({place, file});
    wake_.notify_one();
  }

  // Returns once everything handed to it is removed.
  void Finish() {
    {
      std::lock_guard lock(mutex_);
      if (threads_.empty()) return;
      done_ = true;
      wake_.notify_all();
    }
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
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
  const size_t workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Place, FileStamp>> waiting_;
  std::vector<std::thread> threads_;
  bool done_ = false;
};

// --- Flushing a sealed batch -------------------------------------------------

// Flushes the file systems a sealed batch is on: on a thread of its own
// from Start on, where it may, so that the run writes the next batch while
// the disk takes this one; else all at once within Wait.
class Flusher {
 public:
  Flusher(FileSystem& files, bool thread) : files_(files), thread_(thread && files.Can().Threads) {}
  ~Flusher() { Stop(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Begins to flush the file system of each place.
  void Start(std::vector<Place> places) {
    std::lock_guard lock(mutex_);
    places_ = std::move(places);
    if (!thread_) return;
    if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
    given_ = busy_ = true;
    wake_.notify_all();
  }

  // Returns once what was started is flushed: whether all of it is on disk.
  bool Wait() {
    if (!thread_) return FlushAll(std::exchange(places_, {}));
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !busy_; });
    return flushed_;
  }

  // Waits for a flush under way and ends the thread; what was started and
  // not yet flushed is let go.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      places_.clear();
      if (!worker_.joinable()) return;
      stop_ = true;
      wake_.notify_all();
    }
    worker_.join();
  }

 private:
  bool FlushAll(const std::vector<Place>& places) {
    return std::all_of(places.begin(), places.end(), [&](const Place& place) { return files_.FlushVolume(place); });
  }

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || given_; });
      if (!given_) return;
      given_ = false;
      const std::vector<Place> places = std::exchange(places_, {});
      lock.unlock();
      bool flushed = false;
      try {
        flushed = FlushAll(places);
      } catch (...) {
        // Not known to be on disk: the batch is not flushed.
      }
      lock.lock();
      flushed_ = flushed;
      busy_ = false;
      done_.notify_all();
    }
  }

  FileSystem& files_;
  const bool thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Place> places_;
  std::thread worker_;
  bool given_ = false;  // places wait for the thread to take them
  bool busy_ = false;   // started and not yet flushed
  bool flushed_ = true;
  bool stop_ = false;
};

// --- Batches -----------------------------------------------------------------

ReplaceBatch::ReplaceBatch(FileSystem& files, bool oneThread)
    : files_(files),
      flusher_(std::make_unique<Flusher>(files, !oneThread)),
      replaced_(std::make_unique<Remover>(files, oneThread ? 1 : 4)) {}

ReplaceBatch::~ReplaceBatch() {
  flusher_->Stop();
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
  const auto holds = [&](const Waiting& file) {
    return file.Expected.Volume == volume && file.Expected.Index == index;
  };
  return std::any_of(sealed_.begin(), sealed_.end(), holds) || std::any_of(pending_.begin(), pending_.end(), holds);
}

void ReplaceBatch::RemoveAll() {
  for (const std::vector<Waiting>* batch : {&sealed_, &pending_})
    for (const Waiting& file : *batch) RemoveOwn(files_, file.Temporary, file.Made);
  sealed_.clear();
  pending_.clear();
  bytes_ = 0;
}

// Seals the batch that fills and starts its flush, once for each file
// system its new files are on.
void ReplaceBatch::Seal() {
  std::vector<Place> places;
  std::vector<uint64_t> volumes;
  for (const Waiting& file : pending_) {
    if (std::find(volumes.begin(), volumes.end(), file.Made.Volume) != volumes.end()) continue;
    volumes.push_back(file.Made.Volume);
    places.push_back(file.Temporary);
  }
  sealed_ = std::move(pending_);
  pending_.clear();
  bytes_ = 0;
  flusher_->Start(std::move(places));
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

// Once the sealed batch is on disk, gives each of its new files its name.
void ReplaceBatch::Finish(std::vector<Result>& results) {
  if (sealed_.empty()) return;
  if (!flusher_->Wait()) {
    RemoveAll();
    throw platform::Error("EWriteError", "Stream write error", true);
  }
  for (const Waiting& file : sealed_) {
    Result& result = results.emplace_back();
    try {
      result.Outcome = Replace(file);
    } catch (const platform::Error& error) {
      result.FailureClass = error.ClassName();
      result.Failure = error.Message();
    }
    if (result.Outcome != WriteOutcome::Done || !result.Failure.empty()) RemoveOwn(files_, file.Temporary, file.Made);
  }
  sealed_.clear();
}

std::vector<ReplaceBatch::Result> ReplaceBatch::Complete() {
  std::vector<Result> results;
  Finish(results);
  if (!pending_.empty()) Seal();
  return results;
}
