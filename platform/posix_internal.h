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
#include <utility>

#include "platform/platform.h"

namespace platform {

[[noreturn]] inline void Raise(const char* className, std::string message) {
  throw Error(className, std::move(message));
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

struct SourceFile::State {
  std::string path;
  Descriptor fd;
  struct stat st;
  bool kept = false;  // counted in g_keptOpen
  ~State() {
    if (kept) --g_keptOpen;
  }
};

}  // namespace platform
