#pragma once
// What the POSIX sources of the platform layer share: the failures they
// raise, open descriptors, file stamps, and the settings read once at the
// start of a run.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"

namespace platform {

// Data that cannot be written fails every file alike.
[[noreturn]] inline void Raise(const char* className, std::string message) {
  throw Error(className, std::move(message), std::string_view(className) == "EWriteError");
}

std::string SystemText(int code);

std::string AbsolutePath(const std::string& path);

void CheckPath(const std::string& path);

enum class Access { Open, Create };

[[noreturn]] void RaiseFileFailure(const std::string& path, int code, Access access);

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now; false when close reports an error.
  bool Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0;
  }

 private:
  int fd_;
};

FileStamp StampOf(const struct stat& st);

// Files kept open while they wait to be rewritten, and how many may be:
// half of what the process may have open, whatever the threads.
extern std::atomic<int> g_keptOpen;
extern int g_keepOpenLimit;

// Read once: they do not change during a run.
extern mode_t g_umask;
extern uid_t g_uid;
extern gid_t g_gid;
extern std::string g_temporaryPrefix;  // ".larkspan-<pid>-"

// A name in a folder the run holds open. Whatever the run creates, links,
// renames or removes there goes through the folder's descriptor, never
// through a path looked up again.
struct Place {
  std::shared_ptr<Descriptor> Folder;  // O_PATH
  std::string Name;
  int Dir() const { return Folder->get(); }
};

// The folder path names, opened (O_PATH) with every link on the way
// followed only as the rule in LinkRefusal allows; the open folders of each
// thread's latest path are kept and shared. Null with errno, or with
// refusal set, when it cannot.
std::shared_ptr<Descriptor> OpenFolderAsLinksAllow(const std::string& path, std::string& refusal);
// The folder path names, opened as O_PATH following links freely (a
// folder of the user's own choosing, such as --backup-dir). Raises
// EInOutError "Cannot create file" naming shownPath.
std::shared_ptr<Descriptor> OpenOwnFolder(const std::string& path, const std::string& shownPath);

// The place a file opened through the name at `at` (a link, or a chain of
// them) has its content: the folder of the last link's target, opened as
// the rule allows, and its name there. Raises EInOutError naming shownPath
// when that is no longer the file open as fd.
Place LinkedPlace(const Place& at, int fd, const std::string& shownPath);

// The file at place, a link there not followed; false when there is none.
bool StatAt(const Place& place, struct stat& st);
bool IsSameFile(const struct stat& one, const struct stat& other);
// Whether other is what one was: the same file, size, modification time,
// mode, owner, group and names; and the same change time unless
// anyChangeTime (a rename of its own moves it).
bool IsUnchanged(const struct stat& one, const struct stat& other, bool anyChangeTime = false);

// A read lease on a file open for reading: while the run holds it, another
// program that opens the file to write waits (up to the system's lease
// break time), and Broken() tells the run so. Where none can be taken (not
// the file's owner, a file system without leases) it holds nothing and
// Broken() stays false; Busy() tells when another program had the file
// open to write already.
class Lease {
 public:
  explicit Lease(int fd);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  bool Busy() const { return busy_; }
  bool Broken() const;
  void Release();

 private:
  int fd_;
  bool held_ = false;
  bool busy_ = false;
};

// Writes all of bytes to fd at its offset. Between chunks a stop that was
// asked for is obeyed when mayStop.
bool WriteFully(int fd, std::string_view bytes, bool mayStop);
// Copies size bytes from the start of from to the offset of to, in the kernel.
bool CopyContents(int from, int to, off_t size);
// Gives the file open as to the extended attributes of the one open as
// from, but a backup's mark.
void CopyAttributes(int from, int to);

// The extended attribute that marks a backup.
inline constexpr const char* kMarkName = "user.larkspan.backup";
// Marks the file open as fd as the backup of the script at place of.
// False with errno when the file system keeps no marks or the file may
// not be marked.
bool PutMark(int fd, const std::string& of);
BackupMark MarkOf(int fd);
void TakeMarkOff(int fd);

// A new file in place's folder, with the mode bits (and, where allowed,
// the owner) of like, removed again unless it is kept. Errors name
// shownPath.
class Temporary {
 public:
  Temporary(const Place& beside, const std::string& shownPath, const struct stat& like);
  ~Temporary();
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  int fd() const { return fd_.get(); }
  const Place& At() const { return place_; }
  // The file as created, for telling it is still the one at its name.
  const struct stat& Made() const { return made_; }
  // With flush, the content is on disk first. Closes it; raises EWriteError.
  void Close(bool flush);
  // Leaves it to whoever renames or removes it.
  void Keep() { kept_ = true; }
  // Gives it the name to (nothing may stand there), or raises naming to's
  // path shownTo.
  void Name(const Place& to, const std::string& shownTo);

 private:
  Place place_;
  std::string shownPath_;
  Descriptor fd_;
  struct stat made_ = {};
  bool kept_ = false;
};

// Removes the name at place when it still names the file made.
void RemoveOwn(const Place& place, const struct stat& made);

// Gives the new file made at from the name of the file at to, where that
// is still the file expected (as IsUnchanged tells): looked at just before,
// and, with swap, the two swapped in one step where the system can, after
// which what was swapped out is looked at again and, if it was not the
// file expected, swapped back; the file replaced is then removed, or, given
// replaced, left at from and described there for the caller to remove
// (replaced->st_ino stays 0 where nothing was swapped out). Without
// swap (a backup put back, which must never be left holding the file it
// replaced) a rename follows the look. Changed, with nothing changed, when
// the file was not what was expected, or lease tells that another program
// opened it to write. Raises EInOutError naming shownPath.
WriteOutcome ReplaceChecked(const Place& from, const struct stat& made, const Place& to,
                            const struct stat& expected, const Lease* lease, const std::string& shownPath,
                            bool swap = true, struct stat* replaced = nullptr);

// Hands the new file made as replacement, closed, to batch, to replace the
// file at target where that is still what expected says.
void AddToBatch(ReplaceBatch::State& batch, Temporary& replacement, const Place& target, const struct stat& expected,
                const std::string& shownPath, uint64_t size);

// Writes what contents makes over the file open as state (read as old, with
// the stamp read), at target, in place, under a journal. See
// SourceFile::Rewrite.
WriteOutcome WriteInPlace(SourceFile::State& state, const Place& target, std::string_view old,
                          const ContentWriter& contents);

struct SourceFile::State {
  std::string path;
  Descriptor fd;
  struct stat st;
  Place entry;   // the name it was opened by
  bool viaLink = false;  // that name is a link to it
  bool kept = false;  // counted in g_keptOpen
  ~State() {
    if (kept) --g_keptOpen;
  }
};

}  // namespace platform
