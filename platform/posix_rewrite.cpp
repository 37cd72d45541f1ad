// Rewriting a file on Linux and other POSIX systems: its backup first,
// then the new content in a temporary file beside it, which takes its
// place after a last look; and putting a backup back. Every step works in
// the folders the file was opened from.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace platform {

namespace {

// Writes the pieces it is given to a file, counting them. Between pieces a
// stop that was asked for is obeyed.
class StoppableSink : public ContentSink {
 public:
  explicit StoppableSink(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override {
    if (!WriteFully(fd_, bytes, true)) Raise("EWriteError", "Stream write error");
    written_ += bytes.size();
  }
  uint64_t Written() const { return written_; }

 private:
  int fd_;
  uint64_t written_ = 0;
};

// Whether link() failed because no hard link can be made there, rather
// than because the backup cannot be created at all.
bool CannotLink(int code) {
  return code == EXDEV || code == EPERM || code == EMLINK || code == EOPNOTSUPP || code == ENOTSUP ||
         code == ENOSYS;
}

// Where the backup at path stands: beside the file, in the folder it was
// opened from, or in a folder of the user's own choosing.
Place BackupPlace(const SourceFile::State& state, const std::string& path) {
  const std::string beside = state.path + ".bak";
  if (path == beside) return Place{state.entry.Folder, state.entry.Name + ".bak"};
  const size_t last = path.find_last_of('/');
  if (last == std::string::npos) return Place{OpenOwnFolder(".", path), path};
  return Place{OpenOwnFolder(last == 0 ? "/" : path.substr(0, last), path), path.substr(last + 1)};
}

// A backup this rewrite made, taken away again unless kept: the file is
// then as it was.
class MadeBackup {
 public:
  MadeBackup() = default;
  MadeBackup(const MadeBackup&) = delete;
  MadeBackup& operator=(const MadeBackup&) = delete;
  ~MadeBackup() {
    if (kept_) return;
    if (place_.Folder) RemoveOwn(place_, made_);
    if (markedFile_ >= 0) TakeMarkOff(markedFile_);
  }
  void Made(const Place& place, const struct stat& made) {
    place_ = place;
    made_ = made;
  }
  // The mark went on the file itself (the backup is a second name of it).
  void MarkedFile(int fd) { markedFile_ = fd; }
  void Keep() { kept_ = true; }

 private:
  Place place_;
  struct stat made_ = {};
  int markedFile_ = -1;
  bool kept_ = false;
};

// Makes backup a complete copy of the file open as source, marked, on disk
// before it takes that name.
void CopyBackup(int source, const struct stat& st, const Place& backup, const std::string& backupPath,
                const std::string& markOf, MadeBackup& made) {
  Temporary copy(backup, backupPath, st);
  if (!CopyContents(source, copy.fd(), st.st_size)) RaiseFileFailure(backupPath, errno, Access::Create);
  CopyAttributes(source, copy.fd());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(copy.fd(), times);
  PutMark(copy.fd(), markOf);
  copy.Close(true);
  const struct stat copied = copy.Made();
  copy.Name(backup, backupPath);
  made.Made(backup, copied);
}

// Gives the file open as fd (at target) the name backup as well, marked as
// the backup of markOf, or where no such link can be made a marked copy.
void LinkBackup(int fd, const struct stat& st, const Place& target, const Place& backup,
                const std::string& backupPath, const std::string& markOf, MadeBackup& made) {
  if (!PutMark(fd, markOf)) {
    // A file the user may not mark gets a copy of the user's own.
    if (errno != ENOTSUP && errno != EOPNOTSUPP) return CopyBackup(fd, st, backup, backupPath, markOf, made);
  } else {
    made.MarkedFile(fd);
  }
  // The open file itself gets the name, whatever its own name leads to now.
  int result = ::linkat(fd, "", backup.Dir(), backup.Name.c_str(), AT_EMPTY_PATH);
  if (result != 0 && errno == ENOENT)
    result = ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), backup.Dir(), backup.Name.c_str(),
                      AT_SYMLINK_FOLLOW);
  if (result != 0 && errno == ENOENT)
    result = ::linkat(target.Dir(), target.Name.c_str(), backup.Dir(), backup.Name.c_str(), 0);
  const int code = errno;
  struct stat linked;
  if (result == 0 && StatAt(backup, linked) && IsSameFile(linked, st)) {
    made.Made(backup, linked);
    return;
  }
  if (result == 0) {
    // The name led to another file meanwhile: that one is no backup.
    ::unlinkat(backup.Dir(), backup.Name.c_str(), 0);
    Raise("EInOutError", "Cannot create file \"" + AbsolutePath(backupPath) + "\". The file changed while it was backed up");
  }
  if (CannotLink(code)) return CopyBackup(fd, st, backup, backupPath, markOf, made);
  RaiseFileFailure(backupPath, code, Access::Create);
}

// Reads size bytes of the file open as fd from its start into bytes.
void ReadAll(int fd, std::string& bytes, size_t size, const std::string& shownPath) {
  bytes.resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) RaiseFileFailure(shownPath, got < 0 ? errno : EIO, Access::Open);
    done += static_cast<size_t>(got);
  }
}

}  // namespace

WriteOutcome SourceFile::Rewrite(std::string_view old, const ContentWriter& contents, const std::string& backupPath,
                                 const std::string& markOf, ReplaceBatch* batch) {
  State& state = *state_;
  const std::string& path = state.path;
  const bool keepBackup = !backupPath.empty();
  if (keepBackup) CheckPath(backupPath);
  // A link is written through, as opening it would: its target is replaced.
  const Place target = state.viaLink ? LinkedPlace(state.entry, state.fd.get(), path) : state.entry;
  const struct stat read = state.st;
  struct stat now;
  if (!StatAt(target, now) || !IsUnchanged(read, now)) return WriteOutcome::Changed;
  const Place backup = keepBackup ? BackupPlace(state, backupPath) : Place{};
  // An interrupted run may have left the backup linked to the file already:
  // that name is no other user of the file, and is the backup wanted.
  struct stat there;
  const bool backedUp = keepBackup && read.st_nlink > 1 && StatAt(backup, there) && IsSameFile(there, read);
  const nlink_t links = read.st_nlink - (backedUp ? 1 : 0);
  CheckInterrupt();

  MadeBackup made;
  if (links > 1) {
    // Every name of the file must see the new content: it is written in
    // place, once a copy of the old one is on disk.
    // A stopped run's second name would see the new content too: the
    // backup is a copy.
    if (backedUp) ::unlinkat(backup.Dir(), backup.Name.c_str(), 0);
    if (keepBackup) CopyBackup(state.fd.get(), read, backup, backupPath, markOf, made);
    CheckInterrupt();
    const WriteOutcome outcome = WriteInPlace(state, target, old, contents);
    if (outcome == WriteOutcome::Done) made.Keep();
    return outcome;
  }

  // Another program that opens the file to write from now on is noticed;
  // one that has it open to write already is waited for by no one.
  Lease lease(state.fd.get());
  if (lease.Busy()) return WriteOutcome::Changed;
  // The old bytes stay where they are, under the backup's name.
  if (keepBackup && !backedUp) {
    LinkBackup(state.fd.get(), read, target, backup, backupPath, markOf, made);
  } else if (keepBackup && !MarkOf(state.fd.get()).Present && PutMark(state.fd.get(), markOf)) {
    made.MarkedFile(state.fd.get());
  }
  // What the backup and its mark changed of the file (its names, its change
  // time), and nothing else.
  struct stat expected;
  if (::fstat(state.fd.get(), &expected) != 0) RaiseFileFailure(path, errno, Access::Create);
  if (expected.st_size != read.st_size || expected.st_mtim.tv_sec != read.st_mtim.tv_sec ||
      expected.st_mtim.tv_nsec != read.st_mtim.tv_nsec || expected.st_mode != read.st_mode ||
      expected.st_uid != read.st_uid || expected.st_gid != read.st_gid)
    return WriteOutcome::Changed;

  Temporary replacement(target, path, read);
  CopyAttributes(state.fd.get(), replacement.fd());
  StoppableSink sink(replacement.fd());
  contents(sink);
  CheckInterrupt();
  // Without a backup the old text has no other name: the new one must be
  // on disk before it takes the script's.
  if (!keepBackup && batch) {
    replacement.Close(false);
    AddToBatch(*batch->state_, replacement, target, expected, path, sink.Written());
    lease.Release();
    state.fd.Reset();
    return WriteOutcome::Pending;
  }
  replacement.Close(!keepBackup);
  const WriteOutcome outcome = ReplaceChecked(replacement.At(), replacement.Made(), target, expected, &lease, path);
  lease.Release();
  if (outcome == WriteOutcome::Done) {
    replacement.Keep();
    made.Keep();
    // The mark stays with the backup, not with the new file.
    state.fd.Reset();
  }
  return outcome;
}

WriteOutcome RestoreBackup(const std::string& path, const FileStamp& script, const std::string& backupPath,
                           const FileStamp& backupStamp) {
  CheckPath(path);
  CheckPath(backupPath);
  SourceFile file(path);
  SourceFile::State& state = *file.state_;
  const Place target = state.viaLink ? LinkedPlace(state.entry, state.fd.get(), path) : state.entry;
  struct stat current;
  if (StampOf(state.st) != script || !StatAt(target, current) || !IsUnchanged(state.st, current))
    return WriteOutcome::Changed;
  const Place backup = BackupPlace(state, backupPath);
  struct stat kept;
  if (!StatAt(backup, kept)) RaiseFileFailure(backupPath, errno, Access::Open);
  // Only what a run made is put back: a link at the backup's name could
  // lead anywhere.
  if (!S_ISREG(kept.st_mode))
    Raise("EInOutError", "Cannot open file \"" + AbsolutePath(backupPath) + "\". Not a regular file");
  if (StampOf(kept) != backupStamp) return WriteOutcome::Changed;
  CheckInterrupt();
  if (IsSameFile(current, kept)) {
    // A stopped run's second name: the file is the original already.
    if (::unlinkat(backup.Dir(), backup.Name.c_str(), 0) != 0) RaiseFileFailure(backupPath, errno, Access::Create);
    TakeMarkOff(state.fd.get());
    return WriteOutcome::Done;
  }
  Descriptor from(::openat(backup.Dir(), backup.Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat opened;
  if (from.get() < 0) RaiseFileFailure(backupPath, errno, Access::Open);
  if (::fstat(from.get(), &opened) != 0 || !IsUnchanged(kept, opened)) return WriteOutcome::Changed;

  if (current.st_nlink > 1) {
    // Every name of the file must see the old content again: it is written
    // in place, under a journal, as a rewrite writes it.
    std::string now;
    std::string original;
    file.Read(now);
    ReadAll(from.get(), original, static_cast<size_t>(kept.st_size), backupPath);
    now.resize(static_cast<size_t>(current.st_size));
    const WriteOutcome outcome =
        WriteInPlace(state, target, now, [&](ContentSink& sink) { sink.Write(original); });
    if (outcome != WriteOutcome::Done) return outcome;
    // With the backup's times, as a rename would give them.
    Descriptor to(::openat(target.Dir(), target.Name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    const struct timespec times[2] = {kept.st_atim, kept.st_mtim};
    if (to.get() >= 0) ::futimens(to.get(), times);
    RemoveOwn(backup, kept);
    return WriteOutcome::Done;
  }

  Lease lease(state.fd.get());
  if (lease.Busy()) return WriteOutcome::Changed;
  WriteOutcome outcome;
  if (kept.st_dev == current.st_dev) {
    outcome = ReplaceChecked(backup, kept, target, current, &lease, path, false);
  } else {
    // On another volume: a whole copy beside the file, with the backup's
    // attributes and times, takes its place; then the backup goes.
    Temporary copy(target, path, kept);
    if (!CopyContents(from.get(), copy.fd(), kept.st_size)) Raise("EWriteError", "Stream write error");
    CopyAttributes(from.get(), copy.fd());
    const struct timespec times[2] = {kept.st_atim, kept.st_mtim};
    ::futimens(copy.fd(), times);
    copy.Close(true);
    outcome = ReplaceChecked(copy.At(), copy.Made(), target, current, &lease, path);
    if (outcome == WriteOutcome::Done) {
      copy.Keep();
      RemoveOwn(backup, kept);
    }
  }
  // The file it became is the original again, unmarked.
  if (outcome == WriteOutcome::Done) TakeMarkOff(from.get());
  return outcome;
}

}  // namespace platform
