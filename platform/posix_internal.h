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

#include "platform/file_system.h"
#include "platform/platform.h"

namespace platform {

// Data that cannot be written fails every file alike.
[[noreturn]] inline void Raise(const char* className, std::string message) {
  throw Error(className, std::move(message), std::string_view(className) == "EWriteError");
}

std::string SystemText(int code);

std::string AbsolutePath(const std::string& path);

void CheckPath(const std::string& path);

[[noreturn]] void RaiseFileFailure(const std::string& path, int code, Access access);

// An open descriptor; one of a folder is the folder a Place names.
class Descriptor : public HeldFolder {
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
  // Gives the descriptor up to whoever closes it.
  int Release() { return std::exchange(fd_, -1); }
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

// The descriptor of the folder a place names (O_PATH).
inline int DirOf(const Place& place) { return static_cast<const Descriptor&>(*place.Folder).get(); }

// The folder path names, opened (O_PATH) with every link on the way
// followed only as the rule in LinkRefusal allows; the open folders of each
// thread's latest path are kept and shared. Null with errno, or with
// refusal set, when it cannot.
std::shared_ptr<Descriptor> OpenFolderAsLinksAllow(const std::string& path, std::string& refusal);
// The folder path names where the run makes files by their path (such as
// --backup-dir), opened as OpenFolderAsLinksAllow opens it. Raises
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

// Writes all of bytes to fd at its offset; false with errno.
bool WriteFully(int fd, std::string_view bytes);
// The same at offset, leaving the file's offset as it is.
bool WriteFullyAt(int fd, uint64_t offset, std::string_view bytes);
// Copies size bytes from the start of from to the offset of to, in the kernel.
bool CopyContents(int from, int to, off_t size);
// Gives the file open as to the extended attributes of the one open as
// from, but a backup's mark.
void CopyAttributes(int from, int to);

// The extended attribute that marks a backup.
inline constexpr const char* kMarkName = "user.larkspan.backup";
// Marks the file open as fd, whose index is index, as the backup of the
// script at place of.
MarkResult PutMark(int fd, uint64_t index, const std::string& of);
BackupMark MarkOf(int fd);
void TakeMarkOff(int fd);

// A file open for reading: what SourceFile holds.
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
