// Folders and links as the walk meets them on Linux and other POSIX
// systems. Every folder below a folder given is opened from its parent's
// open descriptor without following a link, so that what the walk enters is
// what it listed; a link is followed only as the rule in LinkRefusal allows.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/posix_walk.h"

namespace platform {

namespace {

// Whether a link owned by linkOwner may lead the run to target.
bool MayFollow(uid_t linkOwner, const struct stat& target) {
  static const uid_t user = ::geteuid();
  return linkOwner == user || linkOwner == target.st_uid;
}

std::string Refusal(uid_t linkOwner, const struct stat& target) {
  return "not followed: a link owned by " + std::to_string(linkOwner) + " to a " +
         (S_ISDIR(target.st_mode) ? "folder" : "file") + " of " + std::to_string(target.st_uid);
}

// The path without the separators it ends with ("/" stays): a trailing
// separator would have a final link followed.
std::string WithoutTrailingSeparators(const std::string& path) {
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

}  // namespace

int OpenAsLinksAllow(int dirfd, const char* name, int flags, std::string& refusal, bool* followed) {
  refusal.clear();
  if (followed) *followed = false;
  const int fd = ::openat(dirfd, name, flags | O_NOFOLLOW);
  if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
  const int code = errno;
  struct stat link;
  if (::fstatat(dirfd, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
    errno = code;
    return -1;
  }
  const int opened = ::openat(dirfd, name, flags);
  if (opened < 0) return -1;
  // What was opened is what this link led to: it is still the same link.
  struct stat target;
  struct stat again;
  if (::fstat(opened, &target) != 0 || ::fstatat(dirfd, name, &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      again.st_dev != link.st_dev || again.st_ino != link.st_ino) {
    ::close(opened);
    refusal = "not followed: a link that changed while it was opened";
    errno = EAGAIN;
    return -1;
  }
  if (MayFollow(link.st_uid, target)) {
    if (followed) *followed = true;
    return opened;
  }
  ::close(opened);
  refusal = Refusal(link.st_uid, target);
  errno = EACCES;
  return -1;
}

namespace {

std::atomic<bool> g_noOpenat2{false};

// Opens path with flags when no part of it is a link: -1 with ELOOP when
// one is, or with ENOSYS where the system cannot tell in one call.
int OpenWithoutLinks(const std::string& path, int flags) {
  if (g_noOpenat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) g_noOpenat2.store(true, std::memory_order_relaxed);
  return fd;
}

// Whether OpenWithoutLinks failed for a link on the way, or could not
// tell: a system without openat2, or one that forbids it (EPERM).
bool MayBeLinkOnTheWay(int code) {
  return code == ELOOP || code == ENOSYS || code == EPERM || code == EINVAL || code == E2BIG;
}

// The folder a path of this thread was last opened in, through links the
// rule allowed: the next files of that folder are opened from it, instead
// of going through every part of their path again.
struct CheckedFolder {
  std::string path;
  std::shared_ptr<Descriptor> fd;
};
thread_local CheckedFolder t_checkedFolder;

// Opens the folder name in dirfd, as O_PATH, a link there followed only as
// the rule allows; with make, a missing one is made first, for the user
// running alone. -1 with errno, or with refusal set.
int OpenFolderIn(int dirfd, const char* name, std::string& refusal, bool make) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  const int fd = OpenAsLinksAllow(dirfd, name, kFlags, refusal);
  if (fd >= 0 || !make || !refusal.empty() || errno != ENOENT) return fd;
  // Made meanwhile by another run is as good.
  if (::mkdirat(dirfd, name, 0700) != 0 && errno != EEXIST) return -1;
  return OpenAsLinksAllow(dirfd, name, kFlags, refusal);
}

// Opens the folder that holds the last part of path, as O_PATH, following
// each link on the way only as the rule allows (with make, making the
// folders missing on the way), and sets name to that last part. A relative
// path starts from the folder from. For a path of one part, from itself
// (which the caller then does not close); -1 with errno, or with refusal
// set when a link on the way is not followed.
int OpenParent(const std::string& path, std::string& name, std::string& refusal, int from = AT_FDCWD,
               bool make = false) {
  refusal.clear();
  const size_t last = path.find_last_of('/');
  if (last == std::string::npos) {
    name = path;
    return from;
  }
  name = path.substr(last + 1);
  int dirfd = from;
  size_t at = 0;
  if (path[0] == '/') {
    dirfd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return -1;
    at = 1;
  }
  bool own = dirfd != from;
  while (at < last) {
    size_t end = path.find('/', at);
    if (end > last) end = last;
    if (end > at) {
      const std::string part = path.substr(at, end - at);
      const int next = OpenFolderIn(dirfd, part.c_str(), refusal, make);
      const int code = errno;
      if (own) ::close(dirfd);
      if (next < 0) {
        errno = code;
        return -1;
      }
      dirfd = next;
      own = true;
    }
    at = end + 1;
  }
  // "x/" or "/x": no part was opened but the start, which is the caller's.
  if (!own) dirfd = ::openat(from, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return dirfd;
}

}  // namespace

std::shared_ptr<Descriptor> OpenFolderAsLinksAllow(const std::string& path, std::string& refusal) {
  refusal.clear();
  CheckedFolder& checked = t_checkedFolder;
  if (checked.fd && checked.path == path) return checked.fd;
  int fd = OpenWithoutLinks(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (!MayBeLinkOnTheWay(errno)) return nullptr;
    // A link on the way: each is followed only as the rule allows.
    std::string name;
    const int parent = OpenParent(path, name, refusal);
    if (parent < 0 && parent != AT_FDCWD) return nullptr;
    fd = OpenAsLinksAllow(parent, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, refusal);
    const int code = errno;
    if (parent != AT_FDCWD) ::close(parent);
    if (fd < 0) {
      errno = code;
      return nullptr;
    }
  }
  checked.fd = std::make_shared<Descriptor>(fd);
  checked.path = path;
  return checked.fd;
}

namespace {

// Raises the failure to make shownPath: a link the rule does not follow,
// or else the system's code.
[[noreturn]] void RaiseCreateFailure(const std::string& shownPath, int code, std::string refusal) {
  if (refusal.empty()) RaiseFileFailure(shownPath, code, Access::Create);
  refusal[0] = 'N';
  Raise("EInOutError", "Cannot create file \"" + AbsolutePath(shownPath) + "\". " + refusal);
}

}  // namespace

std::shared_ptr<Descriptor> OpenOwnFolder(const std::string& path, const std::string& shownPath) {
  std::string refusal;
  std::shared_ptr<Descriptor> folder = OpenFolderAsLinksAllow(path.empty() ? "." : path, refusal);
  if (!folder) RaiseCreateFailure(shownPath, errno, refusal);
  return folder;
}

void CreateFolders(const std::string& path) {
  // Each folder is opened from the one above it, a link on the way followed
  // only as the rule allows, and a missing one is made there: a link that
  // another account put in a backup folder leads no folder, and no backup,
  // elsewhere. Made for the user running alone: a backup there keeps the
  // script's mode, while the folders the script is in may be what keeps
  // others out.
  const std::string trimmed = WithoutTrailingSeparators(path);
  std::string refusal;
  // Most often there already: then one call finds it, and the place of the
  // backup in it is opened from what it keeps.
  if (trimmed.empty() || OpenFolderAsLinksAllow(trimmed, refusal)) return;
  if (!refusal.empty() || errno != ENOENT) RaiseCreateFailure(path, errno, refusal);
  std::string name;
  const int parent = OpenParent(trimmed, name, refusal, AT_FDCWD, true);
  if (parent < 0 && parent != AT_FDCWD) RaiseCreateFailure(path, errno, refusal);
  const int made = OpenFolderIn(parent, name.c_str(), refusal, true);
  const int code = errno;
  if (parent != AT_FDCWD) ::close(parent);
  if (made < 0) RaiseCreateFailure(path, code, refusal);
  ::close(made);
}

bool RemoveFolderIfEmpty(const std::string& path) {
  // Through the folders above it as the rule allows, as they were made.
  std::string name;
  std::string refusal;
  const int parent = OpenParent(WithoutTrailingSeparators(path), name, refusal);
  if (parent < 0 && parent != AT_FDCWD) return false;
  const bool removed = ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
  if (parent != AT_FDCWD) ::close(parent);
  return removed;
}

int OpenPathAsLinksAllow(const std::string& path, int flags, std::string& refusal) {
  refusal.clear();
  const size_t last = path.find_last_of('/');
  if (last == std::string::npos) return OpenAsLinksAllow(AT_FDCWD, path.c_str(), flags, refusal);
  const std::shared_ptr<Descriptor> folder = OpenFolderAsLinksAllow(last == 0 ? "/" : path.substr(0, last), refusal);
  if (!folder) return -1;
  return OpenAsLinksAllow(folder->get(), path.c_str() + last + 1, flags, refusal);
}

Place LinkedPlace(const Place& at, int fd, const std::string& shownPath) {
  struct stat opened;
  if (::fstat(fd, &opened) != 0) RaiseFileFailure(shownPath, errno, Access::Create);
  Place place = at;
  // As many links as the system follows in one path.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (::fstatat(DirOf(place), place.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (!S_ISLNK(st.st_mode)) {
      if (!IsSameFile(st, opened)) break;
      if (hop > 0)
        place.Shown = ResolvedPath(std::string("/proc/self/fd/").append(std::to_string(DirOf(place)))) + "/" + place.Name;
      return place;
    }
    std::string text(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(DirOf(place), place.Name.c_str(), text.data(), text.size());
    if (length <= 0) break;
    text.resize(static_cast<size_t>(length));
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    std::string name;
    std::string refusal;
    const int folder = OpenParent(text, name, refusal, DirOf(place));
    if (folder < 0) break;
    if (folder != DirOf(place)) place.Folder = std::make_shared<Descriptor>(folder);
    place.Name = name;
  }
  Raise("EInOutError", "Cannot create file \"" + AbsolutePath(shownPath) +
                           "\". The link changed while the file was converted");
}

std::string LinkRefusal(const std::string& path) {
  const std::string trimmed = WithoutTrailingSeparators(path);
  if (trimmed.empty() || trimmed == "/") return {};
  const int fd = OpenWithoutLinks(trimmed, O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (!MayBeLinkOnTheWay(errno)) return {};
  std::string name;
  std::string refusal;
  const int dirfd = OpenParent(trimmed, name, refusal);
  if (dirfd < 0 && dirfd != AT_FDCWD) return refusal;
  struct stat link;
  struct stat target;
  if (::fstatat(dirfd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
      ::fstatat(dirfd, name.c_str(), &target, 0) == 0 && !MayFollow(link.st_uid, target))
    refusal = Refusal(link.st_uid, target);
  if (dirfd != AT_FDCWD) ::close(dirfd);
  return refusal;
}

// --- Folders ---------------------------------------------------------------

struct Folder::State {
  int fd = -1;  // O_PATH: a folder that cannot be read is still entered by name
  struct stat st = {};
  std::string notFollowed;
  std::string failure;
  bool viaLink = false;  // opened through a link the rule allowed

  void Open(int dirfd, const char* name) {
    fd = OpenAsLinksAllow(dirfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC, notFollowed, &viaLink);
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0 && notFollowed.empty()) failure = SystemText(errno);
  }
};

Folder::Folder(const std::string& dirPath) : state_(std::make_unique<State>()) {
  std::string name;
  const int parent = OpenParent(WithoutTrailingSeparators(dirPath), name, state_->notFollowed);
  if (parent < 0 && parent != AT_FDCWD) {
    if (state_->notFollowed.empty()) state_->failure = SystemText(errno);
    return;
  }
  state_->Open(parent, name.c_str());
  if (parent != AT_FDCWD) ::close(parent);
}

Folder::Folder(const Folder& parent, const std::string& name, const std::string&)
    : state_(std::make_unique<State>()) {
  if (parent.state_->fd >= 0)
    state_->Open(parent.state_->fd, name.c_str());
  else
    state_->failure = SystemText(EBADF);
}

Folder::~Folder() {
  if (state_->fd >= 0) ::close(state_->fd);
}

bool Folder::IsOpen() const { return state_->fd >= 0; }

const std::string& Folder::NotFollowed() const { return state_->notFollowed; }

const std::string& Folder::Failure() const { return state_->failure; }

FileId Folder::Id() const {
  return FileId{static_cast<uint64_t>(state_->st.st_dev), static_cast<uint64_t>(state_->st.st_ino)};
}

bool Folder::Suspend(const Folder& child) {
  if (state_->fd < 0 || child.state_->fd < 0 || child.state_->viaLink) return false;
  ::close(state_->fd);
  state_->fd = -1;
  return true;
}

bool Folder::Resume(const Folder& child) {
  if (child.state_->fd < 0) return false;
  const int fd = ::openat(child.state_->fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return false;
  if (::fstat(fd, &st) != 0 || st.st_dev != state_->st.st_dev || st.st_ino != state_->st.st_ino) {
    ::close(fd);
    return false;
  }
  state_->fd = fd;
  return true;
}

// --- Listing ---------------------------------------------------------------

struct DirSearch::State {
  DIR* dir = nullptr;
  std::string failure;
};

DirSearch::DirSearch(const Folder& folder) : state_(std::make_unique<State>()) {
  const int fd = ::openat(folder.state_->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    state_->dir = ::fdopendir(fd);
    if (!state_->dir) {
      const int code = errno;
      ::close(fd);
      errno = code;
    }
  }
  if (!state_->dir) state_->failure = SystemText(errno);
}

std::string DirSearch::Failure() const { return state_->failure; }

DirSearch::~DirSearch() {
  if (state_->dir) ::closedir(state_->dir);
}

bool DirSearch::Next(DirEntry& entry) {
  if (!state_->dir) return false;
  const dirent* found = ::readdir(state_->dir);
  if (!found) return false;
  entry.Name = found->d_name;
  entry.IsDirectory = found->d_type == DT_DIR;
  entry.NotFollowed.clear();
  if (found->d_type != DT_LNK && found->d_type != DT_UNKNOWN) return true;
  const int fd = ::dirfd(state_->dir);
  struct stat st;
  if (::fstatat(fd, found->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (!S_ISLNK(st.st_mode)) {
    entry.IsDirectory = S_ISDIR(st.st_mode);
    return true;
  }
  // A link that leads nowhere is handed on as a file, whose opening fails.
  struct stat target;
  if (::fstatat(fd, found->d_name, &target, 0) != 0) return true;
  entry.IsDirectory = S_ISDIR(target.st_mode);
  if (!MayFollow(st.st_uid, target)) entry.NotFollowed = Refusal(st.st_uid, target);
  return true;
}

}  // namespace platform
