// Rewriting files on Linux and other POSIX systems: backups, temporary
// files, replacing a file or writing it in place with its journal, batches
// of replacements, and restoring backups.

#include <fcntl.h>
#include <limits.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace platform {

mode_t g_umask = 022;
uid_t g_uid = 0;
gid_t g_gid = 0;
std::string g_temporaryPrefix;

namespace {

// Creates path, which must not exist yet, with the mode bits (and, where
// allowed, the owner) of like. -1 with errno when it cannot.
int CreateLike(const std::string& path, const struct stat& like) {
  const mode_t mode = like.st_mode & 07777;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // Only where the creation could not give the file what it should have.
  if (mode & g_umask) ::fchmod(fd, mode);
  if (like.st_uid != g_uid || like.st_gid != g_gid) {
    if (::fchown(fd, like.st_uid, like.st_gid) != 0) {
      // Not ours to give away: the file stays with the user running.
    }
  }
  return fd;
}

// A name beside path that nothing has yet: ".larkspan-<pid>-<n>".
std::string TemporaryName(const std::string& path) {
  static unsigned counter = 0;
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  return (dir.empty() ? std::string(".") : dir.string()) + "/" + g_temporaryPrefix + std::to_string(++counter);
}

// A new file beside target, removed again unless Commit renames it over
// target. Errors name shownPath.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& target, const std::string& shownPath, const struct stat& like)
      : target_(target), shownPath_(shownPath) {
    do {
      name_ = TemporaryName(target);
      fd_.Reset(CreateLike(name_, like));
    } while (fd_.get() < 0 && errno == EEXIST);
    if (fd_.get() < 0) RaiseFileFailure(shownPath_, errno, Access::Create);
  }
  ~TemporaryFile() {
    if (!committed_) ::unlink(name_.c_str());
  }
  int fd() const { return fd_.get(); }
  const std::string& Name() const { return name_; }
  // Closes it and leaves it to whoever renames or removes it.
  void Release() {
    if (!fd_.Close()) Raise("EWriteError", "Stream write error");
    committed_ = true;
  }
  // With flush, the content is on disk before the file takes its name.
  void Commit(bool flush) {
    if (flush && ::fdatasync(fd_.get()) != 0) Raise("EWriteError", "Stream write error");
    if (!fd_.Close()) Raise("EWriteError", "Stream write error");
    if (::rename(name_.c_str(), target_.c_str()) != 0) RaiseFileFailure(shownPath_, errno, Access::Create);
    committed_ = true;
  }

 private:
  std::string target_;
  std::string shownPath_;
  std::string name_;
  Descriptor fd_;
  bool committed_ = false;
};

// Gives the file open as to the extended attributes of the one open as
// from: POSIX ACLs and security labels among them. One that cannot be set
// (not permitted, not supported) is passed over: the mode bits are there
// already.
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
    const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
    if (length < 0) continue;
    value.resize(static_cast<size_t>(length));
    if (::fgetxattr(from, name, value.data(), value.size()) != length) continue;
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0) {
      // Not ours to set.
    }
  }
}

// Writes all of bytes to fd at its offset. Between chunks a stop that was
// asked for is obeyed when mayStop.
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

// Copies size bytes from the start of from to to, in the kernel.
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

}  // namespace

bool IsOwnTemporaryName(std::string_view name) {
  return (!g_temporaryPrefix.empty() && name.starts_with(g_temporaryPrefix)) || name.ends_with(kJournalSuffix);
}

namespace {

// Whether link() failed because no hard link can be made there, rather
// than because the backup cannot be created at all.
bool CannotLink(int code) {
  return code == EXDEV || code == EPERM || code == EMLINK || code == EOPNOTSUPP || code == ENOTSUP ||
         code == ENOSYS;
}

// Makes backupPath a complete copy of the file open as source, on disk
// before it takes that name: a backup is seen at its name only whole.
// What stands at backupPath (an older backup, a link) is replaced then.
void CopyBackup(int source, const std::string& backupPath, const struct stat& st) {
  TemporaryFile copy(backupPath, backupPath, st);
  if (!CopyContents(source, copy.fd(), st.st_size)) RaiseFileFailure(backupPath, errno, Access::Create);
  CopyAttributes(source, copy.fd());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(copy.fd(), times);
  copy.Commit(true);
}

// Gives the file target the name backupPath as well. An older backup (or a
// link, or a directory) standing there is replaced only once a link to the
// file stands beside it. Where no hard link can be made, a copy.
void LinkBackup(const std::string& target, int source, const std::string& backupPath, const struct stat& st) {
  if (::link(target.c_str(), backupPath.c_str()) == 0) return;
  int code = errno;
  if (code == EEXIST) {
    const std::string temporary = TemporaryName(backupPath);
    if (::link(target.c_str(), temporary.c_str()) == 0) {
      if (::rename(temporary.c_str(), backupPath.c_str()) == 0) return;
      code = errno;
      ::unlink(temporary.c_str());
      RaiseFileFailure(backupPath, code, Access::Create);
    }
    code = errno;
  }
  if (!CannotLink(code)) RaiseFileFailure(backupPath, code, Access::Create);
  CopyBackup(source, backupPath, st);
}

// Whether path names the file st describes.
bool IsSameFile(const std::string& path, const struct stat& st) {
  struct stat other;
  return ::lstat(path.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

}  // namespace

namespace {

// Writes the pieces it is given to a file, counting them. Between pieces a
// stop that was asked for is obeyed when mayStop.
class DescriptorSink : public ContentSink {
 public:
  DescriptorSink(int fd, bool mayStop) : fd_(fd), mayStop_(mayStop) {}
  void Write(std::string_view bytes) override {
    if (!WriteFully(fd_, bytes, mayStop_)) Raise("EWriteError", "Stream write error");
    written_ += bytes.size();
  }
  off_t Written() const { return static_cast<off_t>(written_); }

 private:
  int fd_;
  bool mayStop_;
  uint64_t written_ = 0;
};

// The file that path names: a link is followed, as opening it would.
std::string LinkTarget(const std::string& path) {
  struct stat entry;
  if (::lstat(path.c_str(), &entry) != 0) RaiseFileFailure(path, errno, Access::Create);
  if (!S_ISLNK(entry.st_mode)) return path;
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) RaiseFileFailure(path, errno, Access::Create);
  return resolved;
}

// Counts what it is given.
class CountingSink : public ContentSink {
 public:
  void Write(std::string_view bytes) override { size_ += bytes.size(); }
  off_t Size() const { return static_cast<off_t>(size_); }

 private:
  uint64_t size_ = 0;
};

// The journals this run is writing files under, looked at from the threads
// that read ahead.
std::mutex g_journalsMutex;
std::set<std::string> g_journals;

// Where the old text of a file being written in place is kept until it is
// whole: a later run finds it there if this one is stopped.
std::string JournalOf(std::string target) {
  target.append(kJournalSuffix);
  return target;
}

// Copies the whole of the file from over the file open as to, in place,
// with from's times, and puts it on disk.
bool CopyInPlace(int from, const struct stat& st, int to) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return CopyContents(from, to, st.st_size) && ::ftruncate(to, st.st_size) == 0 && ::futimens(to, times) == 0 &&
         ::fdatasync(to) == 0;
}

// Writes what contents makes over the file target in place, and cuts it
// to that length, once the old content is on disk as its journal (a second
// name of the backup, or a copy). The room the new content needs is taken
// first, so that a full disk stops it before anything is written; a write
// that fails all the same puts the old content back. Finished before a stop
// is obeyed: only a kill can leave it half written, and then the journal
// holds the old content for PutBackStoppedRewrite.
void WriteInPlace(const std::string& target, const std::string& shownPath, int source, const struct stat& st,
                  const std::string& backupPath, const ContentWriter& contents) {
  const std::string journal = JournalOf(target);
  struct stat left;
  if (::lstat(journal.c_str(), &left) == 0)
    Raise("EInOutError", "Cannot create file \"" + AbsolutePath(journal) +
                             "\". A stopped run left it: run the conversion again to put it back first");
  {
    std::lock_guard lock(g_journalsMutex);
    g_journals.insert(journal);
  }
  if (backupPath.empty() || ::link(backupPath.c_str(), journal.c_str()) != 0) CopyBackup(source, journal, st);
  Descriptor out(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  if (out.get() < 0) {
    const int code = errno;
    ::unlink(journal.c_str());
    RaiseFileFailure(shownPath, code, Access::Create);
  }
  CountingSink count;
  contents(count);
  if (count.Size() > st.st_size &&
      ::fallocate(out.get(), FALLOC_FL_KEEP_SIZE, 0, count.Size()) != 0 && errno != EOPNOTSUPP) {
    const int code = errno;
    ::unlink(journal.c_str());
    RaiseFileFailure(shownPath, code, Access::Create);
  }
  DescriptorSink sink(out.get(), false);
  try {
    contents(sink);
    if (::ftruncate(out.get(), sink.Written()) != 0 || ::fdatasync(out.get()) != 0 || !out.Close())
      Raise("EWriteError", "Stream write error");
  } catch (const Error& error) {
    // The file itself is half new: the old text comes from the journal.
    Descriptor old(::open(journal.c_str(), O_RDONLY | O_CLOEXEC));
    if (out.get() >= 0 && old.get() >= 0 && CopyInPlace(old.get(), st, out.get()) && out.Close()) {
      ::unlink(journal.c_str());
      throw;
    }
    Raise(error.ClassName().c_str(), error.Message() + ". Its old text is kept in \"" + AbsolutePath(journal) +
                                         "\": a conversion or a restore puts it back");
  }
  ::unlink(journal.c_str());
}

}  // namespace

struct ReplaceBatch::State {
  struct Pending {
    std::string temporary;
    std::string target;
    std::string shownPath;
    dev_t volume;
    ino_t index;
  };
  std::vector<Pending> pending;
  uint64_t bytes = 0;

  void Add(TemporaryFile& replacement, const std::string& target, const std::string& shownPath,
           const struct stat& st, off_t size) {
    pending.push_back({replacement.Name(), target, shownPath, st.st_dev, st.st_ino});
    try {
      replacement.Release();
    } catch (...) {
      ::unlink(pending.back().temporary.c_str());
      pending.pop_back();
      throw;
    }
    bytes += static_cast<uint64_t>(size);
  }

  void Remove(size_t from) {
    for (size_t i = from; i < pending.size(); ++i) ::unlink(pending[i].temporary.c_str());
    pending.clear();
    bytes = 0;
  }

  void Complete() {
    if (pending.empty()) return;
    // One flush for each file system the new files are on.
    std::vector<dev_t> flushed;
    for (const Pending& file : pending) {
      if (std::find(flushed.begin(), flushed.end(), file.volume) != flushed.end()) continue;
      Descriptor fd(::open(file.temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.get() < 0 || ::syncfs(fd.get()) != 0) {
        Remove(0);
        Raise("EWriteError", "Stream write error");
      }
      flushed.push_back(file.volume);
    }
    for (size_t i = 0; i < pending.size(); ++i) {
      if (::rename(pending[i].temporary.c_str(), pending[i].target.c_str()) != 0) {
        const int code = errno;
        const std::string shownPath = pending[i].shownPath;
        Remove(i);
        RaiseFileFailure(shownPath, code, Access::Create);
      }
    }
    pending.clear();
    bytes = 0;
  }
};

void SourceFile::Rewrite(const ContentWriter& contents, const std::string& backupPath, ReplaceBatch* batch) {
  const std::string& path = state_->path;
  const bool keepBackup = !backupPath.empty();
  if (keepBackup) CheckPath(backupPath);
  // A link is written through, as opening it would: its target is replaced.
  const std::string target = LinkTarget(path);
  const struct stat& st = state_->st;
  const int source = state_->fd.get();
  // An interrupted run may have left the backup linked to the file already:
  // that name is no other user of the file, and is the backup wanted.
  const bool backedUp = keepBackup && st.st_nlink > 1 && IsSameFile(backupPath, st);
  const nlink_t links = st.st_nlink - (backedUp ? 1 : 0);
  CheckInterrupt();

  if (links > 1) {
    // Every name of the file must see the new content: it is written in
    // place, once a copy of the old one is on disk.
    if (keepBackup) CopyBackup(source, backupPath, st);
    CheckInterrupt();
    WriteInPlace(target, path, source, st, backupPath, contents);
    state_->fd.Reset();
    return;
  }

  // The old bytes stay where they are, under the backup's name.
  if (keepBackup && !backedUp) LinkBackup(target, source, backupPath, st);
  TemporaryFile replacement(target, path, st);
  CopyAttributes(source, replacement.fd());
  state_->fd.Reset();
  DescriptorSink sink(replacement.fd(), true);
  contents(sink);
  CheckInterrupt();
  // Without a backup the old text has no other name: the new one must be
  // on disk before it takes the script's.
  if (!keepBackup && batch) {
    batch->state_->Add(replacement, target, path, st, sink.Written());
    return;
  }
  replacement.Commit(!keepBackup);
}

ReplaceBatch::ReplaceBatch() : state_(std::make_unique<State>()) {}

ReplaceBatch::~ReplaceBatch() {
  try {
    state_->Complete();
  } catch (...) {
    // Reported by the run's own failure, or by none: the files stay old.
  }
}

void ReplaceBatch::Complete() { state_->Complete(); }

bool ReplaceBatch::Holds(uint64_t volume, uint64_t index) const {
  for (const State::Pending& file : state_->pending)
    if (file.volume == volume && file.index == index) return true;
  return false;
}

bool ReplaceBatch::Full() const { return state_->pending.size() >= 256 || state_->bytes >= (uint64_t{64} << 20); }

std::string StoppedRewriteOf(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return {};
  const std::string journal = JournalOf(resolved);
  struct stat st;
  if (::lstat(journal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // One of this run's own, while it writes the file: read ahead, it is
  // read again once the write is done.
  std::lock_guard lock(g_journalsMutex);
  return g_journals.count(journal) ? std::string() : journal;
}

void PutBackStoppedRewrite(const std::string& path) {
  const std::string journal = StoppedRewriteOf(path);
  if (journal.empty()) return;
  Descriptor from(::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (from.get() < 0 || ::fstat(from.get(), &st) != 0) RaiseFileFailure(journal, errno, Access::Open);
  Descriptor to(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (to.get() < 0) RaiseFileFailure(path, errno, Access::Create);
  if (!CopyInPlace(from.get(), st, to.get()) || !to.Close()) Raise("EWriteError", "Stream write error");
  if (::unlink(journal.c_str()) != 0) RaiseFileFailure(journal, errno, Access::Create);
}

void RestoreBackup(const std::string& path, const std::string& backupPath) {
  CheckPath(path);
  CheckPath(backupPath);
  const std::string target = LinkTarget(path);
  struct stat backup;
  if (::lstat(backupPath.c_str(), &backup) != 0) RaiseFileFailure(backupPath, errno, Access::Open);
  // Only what a run made is put back: a link at the backup's name could
  // lead anywhere.
  if (!S_ISREG(backup.st_mode))
    Raise("EInOutError", "Cannot open file \"" + AbsolutePath(backupPath) + "\". Not a regular file");
  struct stat current;
  if (::stat(target.c_str(), &current) != 0) RaiseFileFailure(path, errno, Access::Create);
  CheckInterrupt();
  if (current.st_dev == backup.st_dev && current.st_ino == backup.st_ino) {
    if (::unlink(backupPath.c_str()) != 0) RaiseFileFailure(backupPath, errno, Access::Create);
    return;
  }

  if (current.st_nlink > 1) {
    // Every name of the file must see the old content again.
    Descriptor from(::open(backupPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (from.get() < 0) RaiseFileFailure(backupPath, errno, Access::Open);
    Descriptor to(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (to.get() < 0) RaiseFileFailure(path, errno, Access::Create);
    if (!CopyInPlace(from.get(), backup, to.get()) || !to.Close()) Raise("EWriteError", "Stream write error");
    ::unlink(backupPath.c_str());
    return;
  }

  if (::rename(backupPath.c_str(), target.c_str()) == 0) return;
  if (errno != EXDEV) RaiseFileFailure(path, errno, Access::Create);
  // On another volume: a whole copy beside the file, with the backup's
  // attributes and times, takes its place; then the backup goes.
  Descriptor from(::open(backupPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (from.get() < 0) RaiseFileFailure(backupPath, errno, Access::Open);
  TemporaryFile copy(target, path, backup);
  if (!CopyContents(from.get(), copy.fd(), backup.st_size)) Raise("EWriteError", "Stream write error");
  CopyAttributes(from.get(), copy.fd());
  const struct timespec times[2] = {backup.st_atim, backup.st_mtim};
  ::futimens(copy.fd(), times);
  copy.Commit(true);
  ::unlink(backupPath.c_str());
}

}  // namespace platform
