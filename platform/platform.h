#pragma once
// The operating system as the tool sees it: arguments, console, directory
// listing, whole-file reading and writing, and the report of a failure.
//
// Paths and names cross this boundary as UTF-8 strings. On Windows they are
// converted to and from UTF-16 here (unpaired surrogates included), so any
// name the file system holds survives the round trip.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

// A failure as the user sees it: the class name and the message of the
// error report ("Exception EInOutError in module ...").
// WholeRun: a failure that no other file would escape (a full disk, a
// file system that cannot be written, data that cannot be written), which
// ends a run; any other concerns one file only. Notes follow the report:
// what the run did before the failure ended it, and the ways on.
class Error : public std::exception {
 public:
  Error(std::string className, std::string message, bool wholeRun = false)
      : className_(std::move(className)), message_(std::move(message)), wholeRun_(wholeRun) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& ClassName() const { return className_; }
  const std::string& Message() const { return message_; }
  bool WholeRun() const { return wholeRun_; }
  const std::vector<std::string>& Notes() const { return notes_; }
  void AddNotes(const std::vector<std::string>& notes) { notes_.insert(notes_.end(), notes.begin(), notes.end()); }

 private:
  std::string className_;
  std::string message_;
  bool wholeRun_;
  std::vector<std::string> notes_;
};

// The user asked the run to stop (Ctrl-C, SIGTERM, a closed console): it
// ends with Status, without a report, once what it was writing is undone.
class Interruption : public std::exception {
 public:
  explicit Interruption(int status) : status_(status) {}
  const char* what() const noexcept override { return "interrupted"; }
  int Status() const { return status_; }

 private:
  int status_;
};

// The status a run ends with, quietly, when standard output is a pipe that
// was closed (the reader quit, as "head" and "less" do): what a shell shows
// for a program that such a pipe ended.
constexpr int kClosedOutputStatus = 141;

// Whether bytes of a text are worth sharing between two threads: its read,
// its lexing and the making of its new text. A long text dense with tags
// takes as long to lex or to make again as to read, and most of a read
// into fresh memory is the kernel clearing and copying pages, which both
// processors can share; below 4 MiB a thread costs more than it saves.
inline bool WorthSplitting(size_t bytes) {
  static const bool twoProcessors = std::thread::hardware_concurrency() >= 2;
  return bytes >= (size_t{4} << 20) && twoProcessors;
}

// Raises Interruption when a stop was asked for since the run began and
// no StopHold lives on this thread. The request itself only sets a flag;
// the run looks at it between steps.
void CheckInterrupt();
// Whether a stop was asked for, without raising.
bool StopRequested();

// While one lives on a thread, a stop asked for (Ctrl-C, SIGTERM) waits
// there until it ends: what the run is committing is committed whole. A
// console being closed on Windows, which ends the process soon after,
// does not wait.
class StopHold {
 public:
  StopHold() { ++Depth(); }
  ~StopHold() { --Depth(); }
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;
  static bool Held() { return Depth() > 0; }

 private:
  static int& Depth() {
    static thread_local int depth = 0;
    return depth;
  }
};

// The separator the walk puts between a directory and an entry name.
extern const char kSeparator;
// What ends every console line.
extern const std::string_view kLineEnd;

// Called first by the program: remembers the arguments.
void Start(int argc, char** argv);
// The command-line arguments after the program's own name.
std::vector<std::string> Arguments();
// Whether an argument is the option, compared as the platform compares it.
bool IsSameOption(std::string_view argument, std::string_view option);

// Existence tests; both follow links.
bool IsFile(const std::string& path);
bool IsDirectory(const std::string& path);

// The text from the last "." of the path to its end, dot included, or empty
// when a separator (or, on Windows, a ":") comes after the last dot.
std::string_view Extension(std::string_view path);

// One line on standard output. Raises EInOutError when it cannot be written,
// or Interruption(kClosedOutputStatus) when its reader closed the pipe
// (unless GoOnWithoutOutput was called).
void WriteLine(std::string_view text);
// Bytes on standard output exactly as they are: no line end added, no
// conversion. Raises like WriteLine.
void WriteBytes(std::string_view bytes);
// One line on standard error, converted as console text is. Never raises.
void WriteErrorLine(std::string_view text);
// Writes out what standard output still holds; raises like WriteLine.
void FlushOutput();
// From now on lines on standard output are written in large pieces unless
// it is a console: a check's report can run to many thousand lines.
void GatherOutput();
// From now on a reader of standard output that quits (a closed pipe) does
// not stop the run: what it would have been given is dropped. For a run
// that changes files, which must not stop half way for want of a reader.
void GoOnWithoutOutput();
// Whether standard output was found closed since GoOnWithoutOutput.
bool OutputClosed();
// The file name of the running program, without its folder.
std::string ModuleName();
// Writes what standard output still holds, as far as it can, then the
// report of a failure on standard error: at most its first 1024 characters,
// then an empty line. Never raises.
void WriteErrorReport(const std::string& report);

// The text of a list of paths, as a list file holds it, in UTF-8: a leading
// UTF-8 byte order mark is dropped; on Windows a list without one is in the
// system's ANSI code page.
std::string ListText(std::string_view bytes);
// The path made absolute, without "." and ".." parts, and with the links of
// the part that exists resolved: for telling whether one path lies in
// another.
std::string ResolvedPath(const std::string& path);
// Creates the folder path and the folders above it that are missing.
// Raises EInOutError "Cannot create file ..." naming the folder.
void CreateFolders(const std::string& path);

// What a path names itself, a link not followed.
enum class EntryKind { None, File, Link, Other };
EntryKind KindOf(const std::string& path);
// Removes the folder if it is empty; false when it is not, or cannot be.
bool RemoveFolderIfEmpty(const std::string& path);

// Whether name is one of the temporary files this run makes beside the
// files it replaces (".larkspan-<process>-<n>"), or the journal of a file
// written in place.
bool IsOwnTemporaryName(std::string_view name);
// The user the run acts as (0 where the system has no such number).
uint32_t RunningUserId();
// Whether path starts from a root (or, on Windows, a drive) rather than
// from the current folder.
bool IsAbsolutePath(std::string_view path);
// Raises EInOutError "Cannot open file ..." with the system's reason when
// path names nothing (following links).
void RequireExisting(const std::string& path);

// Identifies a directory, for telling when a link leads back into the walk.
struct FileId {
  uint64_t Volume = 0;
  uint64_t Index = 0;
  bool operator==(const FileId&) const = default;
};
// False when the directory cannot be identified.
bool GetDirectoryId(const std::string& path, FileId& id);

// A link is followed only where nobody else could have set it to lead the
// run somewhere: when the user running made it, or when whoever made it
// also owns what it leads to. Why a link is not followed, as
// "not followed: a link owned by 65534 to a file of 0" ("to a folder of"
// for a folder); empty for a path that is no link, a link that may be
// followed, or one that leads nowhere.
std::string LinkRefusal(const std::string& path);

struct DirEntry {
  std::string Name;
  // A directory, or a link to one whose target can be opened.
  bool IsDirectory = false;
  // Why the entry, a link, is not followed (see LinkRefusal); empty when
  // it is no link or may be followed.
  std::string NotFollowed;
};

// A folder open for the walk. The folders below it are opened from it, not
// by their paths, and a link in a folder's place is followed only as
// LinkRefusal allows: a folder swapped for a link during the walk cannot
// lead the walk out of the tree.
class Folder {
 public:
  // The folder dirPath names (it ends with the separator).
  explicit Folder(const std::string& dirPath);
  // The folder called name in parent; dirPath is its path.
  Folder(const Folder& parent, const std::string& name, const std::string& dirPath);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  // False when it is no folder (or no longer), cannot be opened, or is a
  // link that is not followed.
  bool IsOpen() const;
  // Why it is a link that is not followed; empty otherwise.
  const std::string& NotFollowed() const;
  // Why it could not be opened otherwise (the system's text); empty when
  // it is open or not followed.
  const std::string& Failure() const;
  // Which folder it is; only when open.
  FileId Id() const;
  // Lets go of what the folder holds open while the walk is in child, a
  // folder in it that is no link, so that a deep tree does not use up the
  // open files; false, and nothing let go, where there is no need or child
  // is a link.
  bool Suspend(const Folder& child);
  // Takes the folder up again after Suspend, from child; false when what
  // child is in is no longer this folder.
  bool Resume(const Folder& child);

 private:
  friend class DirSearch;
  struct State;
  std::unique_ptr<State> state_;
};

// Lists one open folder in the order the file system gives, "." and ".."
// included. A folder that cannot be listed gives no entries.
class DirSearch {
 public:
  explicit DirSearch(const Folder& folder);
  ~DirSearch();
  DirSearch(const DirSearch&) = delete;
  DirSearch& operator=(const DirSearch&) = delete;
  // False when there is no further entry.
  bool Next(DirEntry& entry);
  // Why the directory could not be listed; empty when it could.
  std::string Failure() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Files of this size or more are refused before they are read.
constexpr uint64_t kMaxFileSize = uint64_t{1} << 31;

// Memory for buffers, never filled with zeros first: a large one is given
// huge pages where the system has them, so that reading a large file into
// it costs few page faults.
char* AllocateBuffer(size_t size);
void FreeBuffer(char* data, size_t size);

// Memory that a file is read into as it is, kept from file to file by
// whoever owns it.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~Buffer() { Release(); }

  char* Data() const { return data_; }
  size_t Capacity() const { return capacity_; }
  // Makes room for size bytes; what the buffer held is not kept. It grows
  // by at least half, so that a buffer reused for files of varying sizes
  // is soon large enough for all of them; for a large file, by just what
  // it needs, which a 32-bit program may not have twice.
  void Reserve(size_t size) {
    // Never empty: the scans read from Data() even when there is nothing.
    if (size <= capacity_ && data_) return;
    const size_t grown =
        size >= (size_t{64} << 20) ? size : std::max({size, capacity_ + capacity_ / 2, size_t{32} << 10});
    Release();
    data_ = AllocateBuffer(grown);
    capacity_ = grown;
  }
  // Makes room for size bytes, keeping the first kept ones.
  void Grow(size_t size, size_t kept) {
    if (size <= capacity_) return;
    char* grown = AllocateBuffer(size);
    std::copy(data_, data_ + kept, grown);
    Release();
    data_ = grown;
    capacity_ = size;
  }

 private:
  void Release() {
    if (data_) FreeBuffer(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }

  char* data_ = nullptr;
  size_t capacity_ = 0;
};

// What tells whether a file is still the one that was read: which file it
// is, its size, when it was last written and when its entry last changed
// (which no user can set back, and which a chmod or chown moves too), and
// the permissions and owner a rewrite gives the new file.
struct FileStamp {
  uint64_t Volume = 0;
  uint64_t Index = 0;
  uint64_t Size = 0;
  int64_t Modified = 0;  // in the system's own units
  int64_t Changed = 0;   // likewise; 0 where the system keeps no such time
  uint32_t Mode = 0;     // permission bits, or on Windows the attributes
  uint32_t Owner = 0;
  uint32_t Group = 0;
  uint32_t Links = 1;  // names the file has
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file path names, following links. False when there is
// none.
bool GetFileStamp(const std::string& path, FileStamp& stamp);

// Standard input, read whole into buffer. Raises EReadError, or
// EInOutError for 2 GiB or more.
std::string_view ReadStandardInput(Buffer& buffer);

// Takes the new content of a file a piece at a time, as it is made.
class ContentSink {
 public:
  virtual ~ContentSink() = default;
  // Raises EWriteError, or Interruption between pieces.
  virtual void Write(std::string_view bytes) = 0;
  // Whether WriteAt may be called, on another thread while Write goes on.
  virtual bool WritesAt() const { return false; }
  // Writes bytes at offset from the content's start, where Write will not
  // write. Raises EWriteError.
  virtual void WriteAt(uint64_t, std::string_view) { throw Error("EWriteError", "Stream write error", true); }
};
using ContentWriter = std::function<void(ContentSink&)>;

// The mark a run puts on each backup it makes (an extended attribute), so
// that a later run tells its own backups from files others put at a
// backup's name: the file it was put on, and the place of the script it
// backs up.
struct BackupMark {
  bool Kept = false;     // the file system keeps marks
  bool Present = false;  // one was found
  uint64_t Index = 0;    // the file it was put on
  std::string Of;        // the script's place (see PlaceOf)
};
// Where path stands, as a mark names it: its folder resolved, links and
// all, and its own name as it is.
std::string PlaceOf(const std::string& path);

// A file being converted, open for reading (shared with other readers only)
// from its check until it is closed. It is opened from its folder, which is
// held open too: whatever the run creates, links, renames or removes beside
// it goes through that folder, never through its path again, so that a
// folder swapped for a link meanwhile cannot lead a change elsewhere.
class SourceFile {
 public:
  // Checks the path and opens the file. Raises the path-check errors or
  // EInOutError "Cannot open file ...".
  explicit SourceFile(const std::string& path);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // The whole content, read into buffer, which only ever grows. Raises
  // EReadError, or EInOutError for a file of kMaxFileSize or more. With
  // halves, a large file may be read on two threads at once.
  std::string_view Read(std::string& buffer);
  std::string_view Read(Buffer& buffer, bool halves);
  // The size of the file as opened.
  uint64_t Size() const;
  // Which file was opened, its size and when it was last written.
  FileStamp Stamp() const;
  // The mark of a backup the file carries, if any.
  BackupMark Mark() const;

  // Lets go of the file while it waits to be rewritten where an open file
  // keeps others from writing it (Windows); elsewhere it stays open.
  void Suspend();
  // Takes the file up again after Suspend. False when what is open now is
  // not the file that was read: another file under its name, or changed.
  bool Resume();

  struct State;

 private:
  // The system's file system works with what is open.
  friend class SystemFile;
  SourceFile() = default;
  std::unique_ptr<State> state_;
  void Open();
};

// What a file written in place (one with other names) is kept under,
// beside it, until its new content is whole: names ending so are no
// scripts and never walked.
inline constexpr std::string_view kJournalSuffix = ".larkspan-undo";

}  // namespace platform
