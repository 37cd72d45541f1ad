#pragma once
// Every operation a run makes on files and folders, behind one interface:
// the run is given its file system by its caller (the program passes the
// system's own, SystemFileSystem; the tests a tree held in memory that can
// fail or stop at any step). What differs between systems is said as what
// a file system can and cannot do (Abilities); the code above this layer
// decides the steps and their order.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

// How a failure of an operation is named: as a file that could not be
// opened, or one that could not be created (or written).
enum class Access { Open, Create };

// What a file system can do, which the steps above it go by.
struct Abilities {
  // Two names change files in one step (renameat2(RENAME_EXCHANGE)): a new
  // file takes a script's name and what went out is looked at after.
  // Without it, a new file replaces the old one in one step that keeps the
  // old one's attributes and security (ReplaceFileW).
  bool Exchange = false;
  // A read lease tells whether another program opened a file to write.
  bool Leases = false;
  // A file with other names is written in place under a journal of its
  // old and new texts. Without it, it is written in place once a copy of
  // its old text is on disk.
  bool Journal = false;
  // New files may wait to be flushed many at a time (one flush of the
  // file system), and only then take their names.
  bool Batches = false;
  // Backups bear a mark (an extended attribute) naming what they back up.
  bool Marks = false;
  // A file the run holds open for reading keeps others, the run's own
  // steps included, from replacing, linking or writing it: it is let go
  // before those, and the run's readers and writers take turns.
  bool ReadersBlockWriters = false;
  // Its operations may run on more than one thread at once: what can wait
  // (flushing a batch of new files, removing the old files they replaced)
  // is done on threads of its own. Without it every step runs in turn on
  // the run's thread.
  bool Threads = false;
};

// A folder the file system holds for the run: a descriptor, a path, or a
// node of a tree in memory, as the file system keeps it.
class HeldFolder {
 public:
  virtual ~HeldFolder() = default;
};

// A name in a folder the run holds. Whatever a run makes, links, renames
// or removes there goes through that folder, never through a path looked up
// again, where the system allows it.
struct Place {
  std::shared_ptr<const HeldFolder> Folder;
  std::string Name;
  // The path messages name it by.
  std::string Shown;

  explicit operator bool() const { return Folder != nullptr; }
  // The name with suffix added, in the same folder.
  Place With(std::string_view suffix) const {
    return Place{Folder, Name + std::string(suffix), Shown + std::string(suffix)};
  }
};

// What stands at a name, a link there not followed.
struct Entry {
  EntryKind Kind = EntryKind::None;
  FileStamp Stamp;
};

// When a file was last read and written, in the system's own units.
struct FileTimes {
  int64_t Accessed = 0;
  int64_t Modified = 0;
};

// How putting a mark on a file came out.
enum class MarkResult {
  Put,
  Unsupported,  // the file system keeps no marks: none is needed
  Refused,      // the file may not be marked by the user running
};

// How giving an open file a second name came out (the other failures
// raise).
enum class LinkResult {
  Linked,
  CannotLink,  // no hard link can be made there: another volume, a file
               // system without them, too many names
};

// How an exchange of two names came out.
enum class ExchangeResult {
  Exchanged,
  Unsupported,  // not on this file system: a rename must do
  Failed,       // the failure is the file system's last (see Fail)
};

// How a new file takes a name where a file stands.
enum class RenameWay {
  Replace,  // a new text takes the script's name, keeping what the system
            // keeps of the file it replaces (on Windows its attributes
            // and security)
  Move,     // the file moves as it is (a backup put back)
};

// A read lease on an open file (see Abilities::Leases). One that could not
// be taken holds nothing: Broken() stays false.
class ReadLease {
 public:
  virtual ~ReadLease() = default;
  // Another program had the file open to write when the lease was asked for.
  virtual bool Busy() const = 0;
  // Another program opened it to write since.
  virtual bool Broken() const = 0;
  virtual void Release() = 0;
};

// A file open for reading: a script, a backup, a journal.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  // The path it was opened by.
  virtual const std::string& Path() const = 0;
  // Its stamp and times as opened.
  virtual FileStamp Stamp() const = 0;
  virtual FileTimes Times() const = 0;
  uint64_t Size() const { return Stamp().Size; }
  // The whole content, read into buffer, which only ever grows. Raises
  // EReadError, or EInOutError for a file of kMaxFileSize or more. With
  // halves, a large file may be read on two threads at once.
  virtual std::string_view Read(Buffer& buffer, bool halves) = 0;
  virtual std::string_view Read(std::string& buffer) = 0;
  // Lets go of the file while it waits where an open file keeps others from
  // writing it; elsewhere it stays open.
  virtual void Suspend() = 0;
  // Takes it up again after Suspend: false when what opens now is not the
  // file that was read.
  virtual bool Resume() = 0;
  // Closes it; the steps that name it by place go on.
  virtual void Close() = 0;

  // The name it was opened by; a link there stays a link.
  virtual Place Entry() const = 0;
  // Where its content has its name: the name it was opened by, or where
  // the link (or links) it was opened through end. Raises EInOutError
  // naming the file when a link changed since.
  virtual Place Content() = 0;
  // Its stamp now; false with the failure kept.
  virtual bool StampNow(FileStamp& stamp) = 0;
  // The mark of a backup it carries.
  virtual BackupMark Mark() = 0;
  virtual MarkResult PutMark(const std::string& of) = 0;
  virtual void TakeMarkOff() = 0;
  // Gives the open file the name at (the file itself, whatever its own
  // name leads to now). Raises naming shownPath for a failure other than
  // CannotLink.
  virtual LinkResult LinkAs(const Place& content, const Place& at, const std::string& shownPath) = 0;
  // A read lease, where the file system has them.
  virtual std::unique_ptr<ReadLease> TakeLease() = 0;
};

// A file open for writing: a new one the run made, or a script written in
// place. Each step is false with the failure kept (see FileSystem::Fail).
class Writer {
 public:
  virtual ~Writer() = default;
  // Where it stands, and what it was when opened (or made).
  virtual const Place& At() const = 0;
  virtual const FileStamp& Made() const = 0;
  // Writes bytes at its offset; from its start after Rewind.
  virtual bool Write(std::string_view bytes) = 0;
  // Writes bytes at offset from its start, leaving its offset as it is.
  // Where the file system has Threads, on another thread while Write goes
  // on.
  virtual bool WriteAt(uint64_t offset, std::string_view bytes) = 0;
  virtual bool Rewind() = 0;
  virtual bool Truncate(uint64_t size) = 0;
  // Takes the room size bytes need before they are written; true where the
  // file system cannot.
  virtual bool Reserve(uint64_t size) = 0;
  // Puts what was written on disk.
  virtual bool Flush() = 0;
  virtual bool Close() = 0;
  virtual bool SetTimes(const FileTimes& times) = 0;
  virtual bool StampNow(FileStamp& stamp) = 0;
  virtual MarkResult PutMark(const std::string& of) = 0;
  // Gives it the extended attributes of from, but a backup's mark.
  virtual void TakeAttributesOf(OpenFile& from) = 0;
  // While the run holds a write lease nobody else opens the file; tried,
  // and nothing when it cannot be had.
  virtual void TryWriteLease() = 0;
};

// A folder open for the walk (see platform::Folder).
class Directory {
 public:
  virtual ~Directory() = default;
  virtual bool IsOpen() const = 0;
  virtual const std::string& NotFollowed() const = 0;
  virtual const std::string& Failure() const = 0;
  virtual FileId Id() const = 0;
  virtual bool Suspend(const Directory& child) = 0;
  virtual bool Resume(const Directory& child) = 0;
  // Its entries in the order the file system gives, "." and ".." left out;
  // why it could not be listed, or empty.
  virtual std::string List(std::vector<DirEntry>& entries) = 0;
};

// The files a run writes, marked as being written for as long as it lives
// (see Abilities::ReadersBlockWriters).
class WritingTurn {
 public:
  virtual ~WritingTurn() = default;
};

// The run's one way to the files and folders.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Abilities Can() const = 0;
  // The user running, and the user's group (0 where the system has none).
  virtual uint32_t User() const = 0;
  virtual uint32_t Group() const = 0;
  // The failure of the last step that failed on this thread.
  virtual int LastFailure() const = 0;
  // What failure is as the error report tells it, naming shownPath as
  // access says: EInOutError "Cannot open file ..." or "Cannot create file
  // ...", or one of the path errors.
  virtual Error FailureOf(const std::string& shownPath, Access access, int failure) = 0;
  // Raises failure, or the last step's.
  [[noreturn]] void Fail(const std::string& shownPath, Access access, int failure) {
    throw FailureOf(shownPath, access, failure);
  }
  [[noreturn]] void Fail(const std::string& shownPath, Access access) { Fail(shownPath, access, LastFailure()); }

  // --- Paths --------------------------------------------------------------
  // Raises the path errors a path can have before it is used.
  virtual void CheckPath(const std::string& path) = 0;
  // The stamp of the file path names, following links; false when none.
  virtual bool Stamp(const std::string& path, FileStamp& stamp) = 0;
  virtual EntryKind KindOf(const std::string& path) = 0;
  virtual bool IsDirectory(const std::string& path) = 0;
  // See platform::LinkRefusal.
  virtual std::string LinkRefusal(const std::string& path) = 0;
  virtual bool DirectoryId(const std::string& path, FileId& id) = 0;
  // The path absolute, without "." and "..", links of what exists resolved.
  virtual std::string ResolvedPath(const std::string& path) = 0;
  // Where path stands, as a mark names it (see platform::PlaceOf).
  virtual std::string PlaceOf(const std::string& path) = 0;
  // The path absolute, as messages name a file.
  virtual std::string AbsolutePath(const std::string& path) = 0;
  // Raises EInOutError "Cannot open file ..." when path names nothing.
  virtual void RequireExisting(const std::string& path) = 0;
  // See platform::CreateFolders.
  virtual void CreateFolders(const std::string& path) = 0;
  virtual bool RemoveFolderIfEmpty(const std::string& path) = 0;
  // Whether name is one of the run's own temporary files or journals.
  virtual bool IsOwnTemporaryName(std::string_view name) = 0;

  // --- The walk -----------------------------------------------------------
  virtual std::unique_ptr<Directory> OpenDirectory(const std::string& dirPath) = 0;
  virtual std::unique_ptr<Directory> OpenDirectory(const Directory& parent, const std::string& name,
                                                   const std::string& dirPath) = 0;

  // --- Files --------------------------------------------------------------
  // Checks the path and opens the file for reading, from its folder, links
  // followed as the rule allows. Raises the path errors or EInOutError.
  virtual std::unique_ptr<OpenFile> Open(const std::string& path) = 0;
  // The place of path's last name in its folder, opened following links
  // freely (a folder of the user's own choosing). Raises naming path.
  virtual Place PlaceIn(const std::string& path) = 0;
  // What stands at place; false when nothing does.
  virtual bool Look(const Place& place, Entry& entry) = 0;
  // Opens the file at place for reading, a link there not followed; null
  // with the failure kept.
  virtual std::unique_ptr<OpenFile> OpenAt(const Place& place) = 0;
  // Opens the file at place to write in place; null with the failure kept.
  virtual std::unique_ptr<Writer> OpenToWrite(const Place& place) = 0;
  // A new file beside place, under a temporary name of the run's own, with
  // the permissions (and, where allowed, the owner and group) of like;
  // null with the failure kept.
  virtual std::unique_ptr<Writer> Create(const Place& beside, const FileStamp& like) = 0;
  // A new file beside place holding a copy of from (whose content is named
  // at content): its bytes, times and attributes, a mark not included;
  // null with the failure kept, and nothing left.
  virtual std::unique_ptr<Writer> CopyOf(OpenFile& from, const Place& content, const Place& beside) = 0;
  // Gives the file at from the name to, where nothing stands (on Windows,
  // whatever stands there is replaced); from's name is gone.
  virtual bool Name(const Place& from, const Place& to) = 0;
  // The files at one and other change names in one step.
  virtual ExchangeResult Exchange(const Place& one, const Place& other) = 0;
  // The file at from takes the name to, where a file stands.
  virtual bool Rename(const Place& from, const Place& to, RenameWay way) = 0;
  virtual bool Remove(const Place& place) = 0;
  // Puts the names in place's folder on disk.
  virtual void FlushFolder(const Place& place) = 0;
  // Puts everything written to the file system that holds place on disk.
  virtual bool FlushVolume(const Place& place) = 0;
  // Marks the files as being written until the value returned goes, once
  // the run's own readers of them are done (see ReadersBlockWriters); null
  // where there is no need.
  virtual std::unique_ptr<WritingTurn> BeginWriting(const std::vector<FileStamp>& files) = 0;
};

// The system's own files and folders.
class SystemFileSystem final : public FileSystem {
 public:
  Abilities Can() const override;
  uint32_t User() const override;
  uint32_t Group() const override;
  int LastFailure() const override;
  Error FailureOf(const std::string& shownPath, Access access, int failure) override;
  void CheckPath(const std::string& path) override;
  bool Stamp(const std::string& path, FileStamp& stamp) override;
  EntryKind KindOf(const std::string& path) override;
  bool IsDirectory(const std::string& path) override;
  std::string LinkRefusal(const std::string& path) override;
  bool DirectoryId(const std::string& path, FileId& id) override;
  std::string ResolvedPath(const std::string& path) override;
  std::string PlaceOf(const std::string& path) override;
  std::string AbsolutePath(const std::string& path) override;
  void RequireExisting(const std::string& path) override;
  void CreateFolders(const std::string& path) override;
  bool RemoveFolderIfEmpty(const std::string& path) override;
  bool IsOwnTemporaryName(std::string_view name) override;
  std::unique_ptr<Directory> OpenDirectory(const std::string& dirPath) override;
  std::unique_ptr<Directory> OpenDirectory(const Directory& parent, const std::string& name,
                                           const std::string& dirPath) override;
  std::unique_ptr<OpenFile> Open(const std::string& path) override;
  Place PlaceIn(const std::string& path) override;
  bool Look(const Place& place, Entry& entry) override;
  std::unique_ptr<OpenFile> OpenAt(const Place& place) override;
  std::unique_ptr<Writer> OpenToWrite(const Place& place) override;
  std::unique_ptr<Writer> Create(const Place& beside, const FileStamp& like) override;
  std::unique_ptr<Writer> CopyOf(OpenFile& from, const Place& content, const Place& beside) override;
  bool Name(const Place& from, const Place& to) override;
  ExchangeResult Exchange(const Place& one, const Place& other) override;
  bool Rename(const Place& from, const Place& to, RenameWay way) override;
  bool Remove(const Place& place) override;
  void FlushFolder(const Place& place) override;
  bool FlushVolume(const Place& place) override;
  std::unique_ptr<WritingTurn> BeginWriting(const std::vector<FileStamp>& files) override;
};

}  // namespace platform
