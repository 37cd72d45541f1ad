#pragma once
// The steps the rewrite, the journal and the restore share, made of the
// file system's operations: how a file compares with what was read, new
// files removed again unless kept, the last look before a new file takes a
// name, and sinks that write a new text to a file.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

// How a change to a file came out.
enum class WriteOutcome {
  Done,     // made
  Pending,  // waits in its batch (see ReplaceBatch)
  Changed,  // not made, and nothing of it left: the file, or the backup to
            // put back, was no longer what was read when its turn came, or
            // another program had it open to write
};

// Whether the two stamps are of one file.
bool IsSameFile(const platform::FileStamp& one, const platform::FileStamp& other);
// Whether now is the file was: the same file, size, modification time,
// permissions, owner, group and names; and the same change time unless
// anyChangeTime (a rename of its own moves it).
bool IsUnchanged(const platform::FileStamp& was, const platform::FileStamp& now, bool anyChangeTime = false);

// Removes the name at place when it still names the file made.
void RemoveOwn(platform::FileSystem& files, const platform::Place& place, const platform::FileStamp& made);

// A new file the run made, removed again unless it is kept.
class Temporary {
 public:
  // Takes a new file the file system made, or raises its failure naming
  // shownPath when there is none.
  Temporary(platform::FileSystem& files, std::unique_ptr<platform::Writer> made, const std::string& shownPath);
  ~Temporary();
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  platform::Writer& File() { return *file_; }
  const platform::Place& At() const { return file_->At(); }
  const platform::FileStamp& Made() const { return file_->Made(); }
  // With flush, the content is on disk first. Closes it; raises EWriteError.
  void Close(bool flush);
  // Leaves it to whoever renames or removes it.
  void Keep() { kept_ = true; }
  // Gives it the name to (nothing may stand there), or raises naming to.
  void Name(const platform::Place& to);

 private:
  platform::FileSystem& files_;
  std::unique_ptr<platform::Writer> file_;
  bool closed_ = false;
  bool kept_ = false;
};

// A backup a rewrite made, taken away again unless kept: the file is then
// as it was.
class MadeBackup {
 public:
  explicit MadeBackup(platform::FileSystem& files) : files_(files) {}
  MadeBackup(const MadeBackup&) = delete;
  MadeBackup& operator=(const MadeBackup&) = delete;
  ~MadeBackup();
  void Made(const platform::Place& place, const platform::FileStamp& made) {
    place_ = place;
    made_ = made;
  }
  // The mark went on the file itself (the backup is a second name of it).
  void MarkedFile(platform::OpenFile& file) { markedFile_ = &file; }
  void Keep() { kept_ = true; }

 private:
  platform::FileSystem& files_;
  platform::Place place_;
  platform::FileStamp made_;
  platform::OpenFile* markedFile_ = nullptr;
  bool kept_ = false;
};

// Gives the new file made at from the name of the file at to, where that
// is still the file expected (as IsUnchanged tells): looked at just before,
// and, with swap, the two exchanged in one step where the file system can,
// after which what went out is looked at again and, if it was not the file
// expected, exchanged back; the file replaced is then removed, or, given
// replaced, left at from and described there for the caller to remove
// (replaced stays empty where nothing went out). Without
// swap (a backup put back, which must never be left holding the file it
// replaced), or where no exchange can be made, the file takes the name by
// way after the look. Changed, with nothing changed, when the file was not
// what was expected, or lease tells that another program opened it to
// write. Raises naming shownPath.
WriteOutcome ReplaceChecked(platform::FileSystem& files, const platform::Place& from, const platform::FileStamp& made,
                            const platform::Place& to, const platform::FileStamp& expected,
                            const platform::ReadLease* lease, const std::string& shownPath, bool swap,
                            platform::RenameWay way, std::optional<platform::FileStamp>* replaced = nullptr);

// Writes what it is given to a file at its offset, counting it. A failure
// raises EWriteError, or names shownPath when it is given; with mayStop a
// stop that was asked for is obeyed between pieces.
class WriterSink : public platform::ContentSink {
 public:
  WriterSink(platform::FileSystem& files, platform::Writer& file, bool mayStop, std::string shownPath = {})
      : files_(files), file_(file), mayStop_(mayStop), shownPath_(std::move(shownPath)) {}
  void Write(std::string_view bytes) override;
  // Only into a new file, which the content fills from its start, and where
  // the file system may be used on two threads at once.
  bool WritesAt() const override { return writesAt_; }
  void WriteAt(uint64_t offset, std::string_view bytes) override;
  void AllowWritesAt() { writesAt_ = files_.Can().Threads; }
  uint64_t Written() const { return written_; }

 private:
  platform::FileSystem& files_;
  platform::Writer& file_;
  bool mayStop_;
  bool writesAt_ = false;
  std::string shownPath_;
  std::atomic<uint64_t> written_ = 0;
};

// Where the backup at backupPath of the file open as file stands: beside
// it, in the folder it was opened from, or in a folder of the user's own
// choosing.
platform::Place PlaceOfBackup(platform::FileSystem& files, const platform::OpenFile& file, const std::string& backupPath);

// Makes the file at backup a complete copy of the file open as file (whose
// content is named at content), marked as the backup of markOf where marks
// are kept, on disk before it takes that name: a backup is seen at its name
// only whole.
void CopyBackup(platform::FileSystem& files, platform::OpenFile& file, const platform::Place& content,
                const platform::Place& backup, const std::string& markOf, MadeBackup& made);
