// Replacing files on Linux and other POSIX systems: temporary files made
// beside the file, the last look before a new file takes a name, leases,
// marks on backups, and batches of replacements flushed together.

#include <fcntl.h>
#include <limits.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace platform {

mode_t g_umask = 022;
uid_t g_uid = 0;
gid_t g_gid = 0;
std::string g_temporaryPrefix;

bool IsOwnTemporaryName(std::string_view name) {
  return (!g_temporaryPrefix.empty() && name.starts_with(g_temporaryPrefix)) || name.ends_with(kJournalSuffix);
}

bool StatAt(const Place& place, struct stat& st) {
  return ::fstatat(place.Dir(), place.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsSameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool IsUnchanged(const struct stat& one, const struct stat& other, bool anyChangeTime) {
  return IsSameFile(one, other) && one.st_size == other.st_size && one.st_mtim.tv_sec == other.st_mtim.tv_sec &&
         one.st_mtim.tv_nsec == other.st_mtim.tv_nsec && one.st_mode == other.st_mode &&
         one.st_uid == other.st_uid && one.st_gid == other.st_gid && one.st_nlink == other.st_nlink &&
         (anyChangeTime ||
          (one.st_ctim.tv_sec == other.st_ctim.tv_sec && one.st_ctim.tv_nsec == other.st_ctim.tv_nsec));
}

Lease::Lease(int fd) : fd_(fd) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
    held_ = true;
  else
    busy_ = errno == EAGAIN;
}

Lease::~Lease() { Release(); }

bool Lease::Broken() const { return held_ && ::fcntl(fd_, F_GETLEASE) != F_RDLCK; }

void Lease::Release() {
  if (held_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  held_ = false;
}

bool WriteFully(int fd, std::string_view bytes, bool mayStop) {
  constexpr size_t kChunk = size_t{4} << 20;
  while (!bytes.empty()) {
    if (mayStop) CheckInterrupt();
    const ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), kChunk));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool CopyContents(int from, int to, off_t size) {
  off_t offset = 0;
  while (offset < size) {
    const auto left = static_cast<size_t>(size - offset);
    ssize_t copied = ::copy_file_range(from, &offset, to, nullptr, left, 0);
    if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
      copied = ::sendfile(to, from, &offset, left);
    // A backup being copied is finished before a stop is obeyed.
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) {
      if (copied == 0) errno = EIO;  // the file shrank
      return false;
    }
  }
  return true;
}

void CopyAttributes(int from, int to) {
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size <= 0) return;
  std::string names(static_cast<size_t>(size), '\0');
  size = ::flistxattr(from, names.data(), names.size());
  if (size <= 0) return;
  names.resize(static_cast<size_t>(size));
  std::string value;
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    // A backup's mark stays with the backup.
    if (std::string_view(name) == kMarkName) continue;
    const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
    if (length < 0) continue;
    value.resize(static_cast<size_t>(length));
    if (::fgetxattr(from, name, value.data(), value.size()) != length) continue;
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0) {
      // Not ours to set: the mode bits are there already.
    }
  }
}

// --- Marks -------------------------------------------------------------------

// "1 <the file's index> <the script's place>".
bool PutMark(int fd, const std::string& of) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  const std::string value = "1 " + std::to_string(st.st_ino) + " " + of;
  return ::fsetxattr(fd, kMarkName, value.data(), value.size(), 0) == 0;
}

BackupMark MarkOf(int fd) {
  BackupMark mark;
  std::string value(PATH_MAX + 64, '\0');
  const ssize_t length = ::fgetxattr(fd, kMarkName, value.data(), value.size());
  if (length < 0) {
    mark.Kept = errno != ENOTSUP && errno != EOPNOTSUPP;
    return mark;
  }
  mark.Kept = true;
  value.resize(static_cast<size_t>(length));
  if (!value.starts_with("1 ")) return mark;
  const size_t space = value.find(' ', 2);
  if (space == std::string::npos) return mark;
  const auto [end, error] = std::from_chars(value.data() + 2, value.data() + space, mark.Index);
  if (error != std::errc() || end != value.data() + space) return mark;
  mark.Present = true;
  mark.Of = value.substr(space + 1);
  return mark;
}

void TakeMarkOff(int fd) {
  if (::fremovexattr(fd, kMarkName) != 0) {
    // None there, or none kept: nothing to take off.
  }
}

BackupMark SourceFile::Mark() const { return MarkOf(state_->fd.get()); }

// --- Temporary files -----------------------------------------------------------

namespace {

std::string TemporaryName() {
  static std::atomic<unsigned> counter = 0;
  return g_temporaryPrefix + std::to_string(++counter);
}

}  // namespace

Temporary::Temporary(const Place& beside, const std::string& shownPath, const struct stat& like)
    : place_{beside.Folder, {}}, shownPath_(shownPath) {
  const mode_t mode = like.st_mode & 07777;
  do {
    place_.Name = TemporaryName();
    fd_.Reset(::openat(place_.Dir(), place_.Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  } while (fd_.get() < 0 && errno == EEXIST);
  if (fd_.get() < 0) RaiseFileFailure(shownPath_, errno, Access::Create);
  // Only where the creation could not give the file what it should have.
  if (mode & g_umask) ::fchmod(fd_.get(), mode);
  if (like.st_uid != g_uid || like.st_gid != g_gid) {
    if (::fchown(fd_.get(), like.st_uid, like.st_gid) != 0) {
      // Not ours to give away: the file stays with the user running.
    }
  }
  if (::fstat(fd_.get(), &made_) != 0) {
    const int code = errno;
    ::unlinkat(place_.Dir(), place_.Name.c_str(), 0);
    kept_ = true;
    RaiseFileFailure(shownPath_, code, Access::Create);
  }
}

Temporary::~Temporary() {
  if (!kept_) RemoveOwn(place_, made_);
}

void Temporary::Close(bool flush) {
  if (fd_.get() < 0) return;
  if (flush && ::fdatasync(fd_.get()) != 0) Raise("EWriteError", "Stream write error");
  if (!fd_.Close()) Raise("EWriteError", "Stream write error");
}

void Temporary::Name(const Place& to, const std::string& shownTo) {
  Close(false);
  if (::renameat2(place_.Dir(), place_.Name.c_str(), to.Dir(), to.Name.c_str(), RENAME_NOREPLACE) != 0) {
    int code = errno;
    if (code == EINVAL || code == ENOSYS) {
      // No such rename here: a second name, which no more replaces
      // anything, then the first one goes.
      if (::linkat(place_.Dir(), place_.Name.c_str(), to.Dir(), to.Name.c_str(), 0) == 0) {
        ::unlinkat(place_.Dir(), place_.Name.c_str(), 0);
        kept_ = true;
        return;
      }
      code = errno;
    }
    RaiseFileFailure(shownTo, code, Access::Create);
  }
  kept_ = true;
}

void RemoveOwn(const Place& place, const struct stat& made) {
  struct stat st;
  if (place.Folder && StatAt(place, st) && IsSameFile(st, made)) ::unlinkat(place.Dir(), place.Name.c_str(), 0);
}

// --- The last look -------------------------------------------------------------

WriteOutcome ReplaceChecked(const Place& from, const struct stat& made, const Place& to,
                            const struct stat& expected, const Lease* lease, const std::string& shownPath, bool swap,
                            struct stat* replaced) {
  struct stat now;
  if (!StatAt(to, now) || !IsUnchanged(expected, now) || (lease && lease->Broken())) return WriteOutcome::Changed;
  if (!swap || ::renameat2(from.Dir(), from.Name.c_str(), to.Dir(), to.Name.c_str(), RENAME_EXCHANGE) != 0) {
    if (swap && errno != EINVAL && errno != ENOSYS) RaiseFileFailure(shownPath, errno, Access::Create);
    // No swap here: the look above is the last before the rename.
    if (::renameat(from.Dir(), from.Name.c_str(), to.Dir(), to.Name.c_str()) != 0)
      RaiseFileFailure(shownPath, errno, Access::Create);
    return WriteOutcome::Done;
  }
  // Swapped: what went out must be what was looked at, and nobody may have
  // opened it to write meanwhile; else it goes back.
  struct stat out;
  struct stat in;
  if (!StatAt(from, out) || !IsUnchanged(expected, out, true) || !StatAt(to, in) || !IsSameFile(in, made) ||
      (lease && lease->Broken())) {
    ::renameat2(to.Dir(), to.Name.c_str(), from.Dir(), from.Name.c_str(), RENAME_EXCHANGE);
    return WriteOutcome::Changed;
  }
  if (replaced)
    *replaced = out;
  else
    ::unlinkat(from.Dir(), from.Name.c_str(), 0);
  return WriteOutcome::Done;
}

// --- Removing what was replaced --------------------------------------------------

namespace {

// Removes, on a thread of its own, the old files that new ones replaced
// without a backup: freeing their blocks costs about as much as writing
// the new ones, and the run need not wait for it but at its end.
class Remover {
 public:
  ~Remover() { Finish(); }

  void Add(const Place& place, const struct stat& file) {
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
      RemoveOwn(place, file);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Place, struct stat>> waiting_;
  std::thread thread_;
  bool done_ = false;
};

}  // namespace

// --- Batches -------------------------------------------------------------------

struct ReplaceBatch::State {
  struct Pending {
    Place temporary;
    struct stat made;
    Place target;
    struct stat expected;
    std::string shownPath;
  };
  std::vector<Pending> pending;
  uint64_t bytes = 0;
  Remover replaced;

  void RemoveAll() {
    for (const Pending& file : pending) RemoveOwn(file.temporary, file.made);
    pending.clear();
    bytes = 0;
  }

  // Flushes each file system the new files are on, once.
  void Flush() {
    std::vector<dev_t> flushed;
    for (const Pending& file : pending) {
      if (std::find(flushed.begin(), flushed.end(), file.made.st_dev) != flushed.end()) continue;
      Descriptor fd(::openat(file.temporary.Dir(), file.temporary.Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.get() < 0 || ::syncfs(fd.get()) != 0) {
        RemoveAll();
        Raise("EWriteError", "Stream write error");
      }
      flushed.push_back(file.made.st_dev);
    }
  }

  // Gives one new file its name, after a look at the file it replaces,
  // which is left for the remover, closed, under the new file's old name.
  WriteOutcome Replace(const Pending& file) {
    struct stat old;
    WriteOutcome outcome;
    {
      Descriptor fd(::openat(file.target.Dir(), file.target.Name.c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
      struct stat st;
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !IsUnchanged(file.expected, st)) return WriteOutcome::Changed;
      Lease lease(fd.get());
      if (lease.Busy()) return WriteOutcome::Changed;
      old = {};
      outcome =
          ReplaceChecked(file.temporary, file.made, file.target, file.expected, &lease, file.shownPath, true, &old);
    }
    // Swapped out whole (where the system could swap): removed on the
    // remover's thread once nothing here holds it open.
    if (outcome == WriteOutcome::Done && old.st_ino != 0) replaced.Add(file.temporary, old);
    return outcome;
  }

  std::vector<Result> Complete() {
    std::vector<Result> results;
    if (pending.empty()) return results;
    Flush();
    for (const Pending& file : pending) {
      Result& result = results.emplace_back();
      try {
        result.Outcome = Replace(file);
      } catch (const Error& error) {
        result.FailureClass = error.ClassName();
        result.Failure = error.Message();
      }
      if (result.Outcome != WriteOutcome::Done || !result.Failure.empty()) RemoveOwn(file.temporary, file.made);
    }
    pending.clear();
    bytes = 0;
    return results;
  }
};

ReplaceBatch::ReplaceBatch() : state_(std::make_unique<State>()) {}

ReplaceBatch::~ReplaceBatch() {
  state_->RemoveAll();
  state_->replaced.Finish();
}

std::vector<ReplaceBatch::Result> ReplaceBatch::Complete() { return state_->Complete(); }

size_t ReplaceBatch::Pending() const { return state_->pending.size(); }

bool ReplaceBatch::Holds(uint64_t volume, uint64_t index) const {
  for (const State::Pending& file : state_->pending)
    if (file.expected.st_dev == volume && file.expected.st_ino == index) return true;
  return false;
}

bool ReplaceBatch::Full() const { return state_->pending.size() >= 256 || state_->bytes >= (uint64_t{64} << 20); }

// Used by the rewrite: hands a closed temporary to the batch.
void AddToBatch(ReplaceBatch::State& batch, Temporary& replacement, const Place& target, const struct stat& expected,
                const std::string& shownPath, uint64_t size) {
  batch.pending.push_back({replacement.At(), replacement.Made(), target, expected, shownPath});
  replacement.Keep();
  batch.bytes += size;
}

}  // namespace platform
