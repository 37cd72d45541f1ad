// The system's file system on Linux and other POSIX systems. Every change
// below a walked path goes through the folder a file was opened from (a
// Place's descriptor): openat, linkat, renameat2, unlinkat, fstatat.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/file_system.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/system_directory.h"

namespace platform {

namespace {

// The failure of the last step that failed on this thread.
thread_local int t_failure = 0;

// Every false answer in this file passes through here, so it must run right after the failing
// call, before anything that may set errno anew. Returning false lets callers write "call == 0 ||
// Failed()". An errno of 0 is kept as EIO, so a recorded failure is never 0.
bool Failed() {
  t_failure = errno ? errno : EIO;
  return false;
}

// Widened to 64 bits before multiplying, so a 32-bit time_t cannot overflow. The result reaches to
// the year 2262.
int64_t Nanoseconds(const struct timespec& time) { return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; }

// The inverse of Nanoseconds, for times before 1970 too. Division rounds toward zero, but tv_nsec
// must lie in 0 to 999999999: -1 first gives 0 seconds and a rest of -1, which becomes -1 seconds
// and 999999999.
struct timespec TimeOf(int64_t nanoseconds) {
  int64_t seconds = nanoseconds / 1000000000;
  int64_t rest = nanoseconds % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(rest)};
}

// Link can come out only when the mode was read without following links. Folders, devices, sockets
// and pipes are all Other.
EntryKind KindOfMode(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::Link;
  return S_ISREG(mode) ? EntryKind::File : EntryKind::Other;
}

// Whether link() failed because no hard link can be made there, rather
// than because the name cannot be created at all.
bool CannotLink(int code) {
  // EXDEV is a name on another file system, EMLINK a file with as many links as it may have. Codes
  // such as EEXIST or ENOSPC are left out on purpose: they concern the new name, and LinkAs raises
  // them.
  return code == EXDEV || code == EPERM || code == EMLINK || code == EOPNOTSUPP || code == ENOTSUP ||
         code == ENOSYS;
}

// The prefix gets the process id in Start, so Start has to come first. The counter is shared by
// the threads and is atomic, so no two calls get the same number: process 4711 makes
// .larkspan-4711-1, then .larkspan-4711-2.
std::string TemporaryName() {
  static std::atomic<unsigned> counter = 0;
  return g_temporaryPrefix + std::to_string(++counter);
}

// A read lease (fcntl(F_SETLEASE)): while the run holds it, another program
// that opens the file to write waits (up to the system's lease break time),
// and Broken() tells the run so. Where none can be taken (not the file's
// owner, a file system without leases) it holds nothing.
class Lease final : public ReadLease {
 public:
  // The descriptor stays the caller's, so the lease should be released or destroyed before that
  // descriptor is closed and its number used again. EAGAIN means the file is already open for
  // writing somewhere, which Busy() reports; after other failures the lease is neither held nor
  // busy.
  explicit Lease(int fd) : fd_(fd) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
      held_ = true;
    else
      busy_ = errno == EAGAIN;
  }
  ~Lease() override { Release(); }
  bool Busy() const override { return busy_; }
  // Once another program's open begins to break the lease, F_GETLEASE no longer answers F_RDLCK.
  // Ask before Release(): a lease that is not held answers false, which then says nothing about
  // writers.
  bool Broken() const override { return held_ && ::fcntl(fd_, F_GETLEASE) != F_RDLCK; }
  // Lets a waiting writer go on. A second call does nothing, so the destructor may follow an
  // explicit release.
  void Release() override {
    if (held_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
  bool busy_ = false;
};

}  // namespace

// A file open for reading, as a SourceFile holds it.
class SystemFile final : public OpenFile {
 public:
  explicit SystemFile(std::unique_ptr<SourceFile> file) : file_(std::move(file)) {}
  // A file opened at place, not through SourceFile's checks.
  SystemFile(const Place& place, int fd, const struct stat& st) : file_(new SourceFile()) {
    // The state must exist before State() is used below. The descriptor passes to it here.
    file_->state_ = std::make_unique<SourceFile::State>();
    State().path = place.Shown;
    State().fd.Reset(fd);
    State().st = st;
    State().entry = place;
  }

  int Fd() const { return file_->state_->fd.get(); }
  const std::string& Path() const override { return file_->state_->path; }
  // From the stat taken when the file was opened, as are Times(). StampNow asks the system again,
  // so comparing the two shows a change since then.
  FileStamp Stamp() const override { return StampOf(file_->state_->st); }
  FileTimes Times() const override {
    return {Nanoseconds(file_->state_->st.st_atim), Nanoseconds(file_->state_->st.st_mtim)};
  }
  std::string_view Read(Buffer& buffer, bool halves) override { return file_->Read(buffer, halves); }
  std::string_view Read(std::string& buffer) override { return file_->Read(buffer); }
  void Suspend() override { file_->Suspend(); }
  bool Resume() override { return file_->Resume(); }
  // Only the descriptor goes; Path, Stamp, Times and Entry still answer from the state.
  void Close() override { State().fd.Reset(); }
  Place Entry() const override { return file_->state_->entry; }
  // The same as Entry() unless the file was reached through a link, in which case LinkedPlace
  // works out the place from the open file.
  Place Content() override {
    return State().viaLink ? LinkedPlace(State().entry, Fd(), State().path) : State().entry;
  }
  bool StampNow(FileStamp& stamp) override {
    struct stat st;
    if (::fstat(Fd(), &st) != 0) return Failed();
    stamp = StampOf(st);
    return true;
  }
  BackupMark Mark() override { return MarkOf(Fd()); }
  MarkResult PutMark(const std::string& of) override { return platform::PutMark(Fd(), file_->state_->st.st_ino, of); }
  void TakeMarkOff() override { platform::TakeMarkOff(Fd()); }
  LinkResult LinkAs(const Place& content, const Place& at, const std::string& shownPath) override {
    // The open file itself gets the name, whatever its own name leads to now.
    int result = ::linkat(Fd(), "", DirOf(at), at.Name.c_str(), AT_EMPTY_PATH);
    // Without the capability CAP_DAC_READ_SEARCH, Linux refuses the empty path with ENOENT. The
    // descriptor's entry in /proc leads to the same open file; AT_SYMLINK_FOLLOW is needed, or
    // linkat would try to link that entry itself.
    if (result != 0 && errno == ENOENT)
      result = ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(Fd())).c_str(), DirOf(at), at.Name.c_str(),
                        AT_SYMLINK_FOLLOW);
    // Still ENOENT, as where /proc is not mounted. This way goes by the name and not by the open
    // file, so it comes last.
    if (result != 0 && errno == ENOENT)
      result = ::linkat(DirOf(content), content.Name.c_str(), DirOf(at), at.Name.c_str(), 0);
    if (result == 0) return LinkResult::Linked;
    // errno is that of the last way tried. CannotLink leaves the caller free to choose other
    // means; any other failure raises, an existing name at the target included.
    if (CannotLink(errno)) return LinkResult::CannotLink;
    RaiseFileFailure(shownPath, errno, Access::Create);
  }
  std::unique_ptr<ReadLease> TakeLease() override { return std::make_unique<Lease>(Fd()); }

 private:
  SourceFile::State& State() { return *file_->state_; }
  const SourceFile::State& State() const { return *file_->state_; }
  std::unique_ptr<SourceFile> file_;
};

namespace {

// A file open for writing at a place.
class SystemWriter final : public Writer {
 public:
  // Takes over fd. Made() is the stamp at opening: that of a new file after Create, but of the
  // existing one after OpenToWrite.
  SystemWriter(const Place& at, int fd, const struct stat& made) : at_(at), fd_(fd), made_(StampOf(made)) {}
  int Fd() const { return fd_.get(); }
  const Place& At() const override { return at_; }
  const FileStamp& Made() const override { return made_; }
  bool Write(std::string_view bytes) override { return WriteFully(Fd(), bytes) || Failed(); }
  bool WriteAt(uint64_t offset, std::string_view bytes) override {
    return WriteFullyAt(Fd(), offset, bytes) || Failed();
  }
  bool Rewind() override { return ::lseek(Fd(), 0, SEEK_SET) == 0 || Failed(); }
  // The write position stays where it was. Writing on beyond a shortened end would leave a gap of
  // zeros, so Rewind belongs with it when a file is written anew.
  bool Truncate(uint64_t size) override { return ::ftruncate(Fd(), static_cast<off_t>(size)) == 0 || Failed(); }
  bool Reserve(uint64_t size) override {
    // Sets blocks aside without changing the file's size, so that a full disk shows before the
    // writing. A file system that cannot do this counts as success, since the writes themselves
    // still report a lack of space.
    if (::fallocate(Fd(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0 || errno == EOPNOTSUPP) return true;
    return Failed();
  }
  // Makes the contents and the size durable, but not the file's name: that takes FlushFolder.
  bool Flush() override { return ::fdatasync(Fd()) == 0 || Failed(); }
  bool Close() override {
    // With no descriptor there is no system call to set errno, so it is set by hand for Failed.
    if (Fd() < 0) {
      errno = EBADF;
      return Failed();
    }
    // Some file systems report a failed write only at close, so the result counts.
    return fd_.Close() || Failed();
  }
  bool SetTimes(const FileTimes& times) override {
    // futimens takes the access time first. Call this after the last write, which would set the
    // modification time again.
    const struct timespec both[2] = {TimeOf(times.Accessed), TimeOf(times.Modified)};
    return ::futimens(Fd(), both) == 0 || Failed();
  }
  bool StampNow(FileStamp& stamp) override {
    struct stat st;
    if (::fstat(Fd(), &st) != 0) return Failed();
    stamp = StampOf(st);
    return true;
  }
  MarkResult PutMark(const std::string& of) override { return platform::PutMark(Fd(), made_.Index, of); }
  // The cast is unchecked: from must be a SystemFile.
  void TakeAttributesOf(OpenFile& from) override { CopyAttributes(static_cast<SystemFile&>(from).Fd(), Fd()); }
  void TryWriteLease() override {
    // A write lease is granted only while nobody else has the file open. It is not given back by a
    // call here; it ends when the descriptor is closed.
    if (::fcntl(Fd(), F_SETLEASE, F_WRLCK) != 0) {
      // Written without one: the last look is all there is.
    }
  }

 private:
  Place at_;
  Descriptor fd_;
  FileStamp made_;
};

}  // namespace

// What the system offers in general. A single file or file system can still refuse: Exchange then
// answers Unsupported, and a lease holds nothing.
Abilities SystemFileSystem::Can() const {
  Abilities can;
  can.Exchange = true;
  can.Leases = true;
  can.Journal = true;
  can.Batches = true;
  can.Marks = true;
  can.Threads = true;
  return can;
}

uint32_t SystemFileSystem::User() const { return g_uid; }
uint32_t SystemFileSystem::Group() const { return g_gid; }
// Kept per thread and not cleared by success, so ask on the thread that failed, right after the
// failure.
int SystemFileSystem::LastFailure() const { return t_failure; }

// Turns the exception into a value, so that the wording stays in RaiseFileFailure, which always
// throws. A failure of 0 becomes EIO.
Error SystemFileSystem::FailureOf(const std::string& shownPath, Access access, int failure) {
  try {
    RaiseFileFailure(shownPath, failure ? failure : EIO, access);
  } catch (const Error& error) {
    return error;
  }
}

void SystemFileSystem::CheckPath(const std::string& path) { platform::CheckPath(path); }
bool SystemFileSystem::Stamp(const std::string& path, FileStamp& stamp) { return GetFileStamp(path, stamp); }
EntryKind SystemFileSystem::KindOf(const std::string& path) { return platform::KindOf(path); }
bool SystemFileSystem::IsDirectory(const std::string& path) { return platform::IsDirectory(path); }
std::string SystemFileSystem::LinkRefusal(const std::string& path) { return platform::LinkRefusal(path); }
bool SystemFileSystem::DirectoryId(const std::string& path, FileId& id) { return GetDirectoryId(path, id); }
std::string SystemFileSystem::ResolvedPath(const std::string& path) { return platform::ResolvedPath(path); }
std::string SystemFileSystem::PlaceOf(const std::string& path) { return platform::PlaceOf(path); }
std::string SystemFileSystem::AbsolutePath(const std::string& path) { return platform::AbsolutePath(path); }
void SystemFileSystem::RequireExisting(const std::string& path) { platform::RequireExisting(path); }
void SystemFileSystem::CreateFolders(const std::string& path) { platform::CreateFolders(path); }
bool SystemFileSystem::RemoveFolderIfEmpty(const std::string& path) { return platform::RemoveFolderIfEmpty(path); }
bool SystemFileSystem::IsOwnTemporaryName(std::string_view name) { return platform::IsOwnTemporaryName(name); }

std::unique_ptr<Directory> SystemFileSystem::OpenDirectory(const std::string& dirPath) {
  return std::make_unique<SystemDirectory>(dirPath);
}

std::unique_ptr<Directory> SystemFileSystem::OpenDirectory(const Directory& parent, const std::string& name,
                                                           const std::string& dirPath) {
  // The parent must come from this file system, as the cast is unchecked.
  return std::make_unique<SystemDirectory>(static_cast<const SystemDirectory&>(parent), name, dirPath);
}

std::unique_ptr<OpenFile> SystemFileSystem::Open(const std::string& path) {
  return std::make_unique<SystemFile>(std::make_unique<SourceFile>(path));
}

Place SystemFileSystem::PlaceIn(const std::string& path) {
  const size_t last = path.find_last_of('/');
  // A bare name such as a.txt lies in the current folder.
  if (last == std::string::npos) return Place{OpenOwnFolder(".", path), path, path};
  // For /etc/hosts the folder is /etc and the name hosts. For /hosts the slash is at 0 and the
  // part before it would be empty, so the root is named outright.
  return Place{OpenOwnFolder(last == 0 ? "/" : path.substr(0, last), path), path.substr(last + 1), path};
}

bool SystemFileSystem::Look(const Place& place, Entry& entry) {
  struct stat st;
  if (!StatAt(place, st)) return Failed();
  entry.Kind = KindOfMode(st.st_mode);
  entry.Stamp = StampOf(st);
  return true;
}

std::unique_ptr<OpenFile> SystemFileSystem::OpenAt(const Place& place) {
  // O_NOFOLLOW makes a link at the name fail instead of opening its target, and O_NONBLOCK keeps a
  // named pipe from blocking the open.
  Descriptor fd(::openat(DirOf(place), place.Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    Failed();
    return nullptr;
  }
  // From here the new object owns the descriptor; without Release it would be closed on return.
  const int opened = fd.get();
  fd.Release();
  return std::make_unique<SystemFile>(place, opened, st);
}

std::unique_ptr<Writer> SystemFileSystem::OpenToWrite(const Place& place) {
  // No O_TRUNC: the old contents stay until the caller writes or truncates.
  Descriptor fd(::openat(DirOf(place), place.Name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    Failed();
    return nullptr;
  }
  const int opened = fd.get();
  fd.Release();
  return std::make_unique<SystemWriter>(place, opened, st);
}

std::unique_ptr<Writer> SystemFileSystem::Create(const Place& beside, const FileStamp& like) {
  Place at{beside.Folder, {}, {}};
  // Drops the file type and keeps the permission bits: 0100644 becomes 0644.
  const mode_t mode = like.Mode & 07777;
  Descriptor fd;
  do {
    at.Name = TemporaryName();
    // O_EXCL refuses any existing name, so a file left by an earlier process with the same id is
    // not touched; the loop goes on to the next number.
    fd.Reset(::openat(DirOf(at), at.Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  } while (fd.get() < 0 && errno == EEXIST);
  if (fd.get() < 0) {
    Failed();
    return nullptr;
  }
  const size_t slash = beside.Shown.find_last_of('/');
  // Beside docs/a.txt the shown path is docs/ plus the temporary name; beside a bare a.txt it is
  // the name alone.
  at.Shown = (slash == std::string::npos ? std::string() : beside.Shown.substr(0, slash + 1)) + at.Name;
  // Only where the creation could not give the file what it should have.
  if (mode & g_umask) ::fchmod(fd.get(), mode);
  if (like.Owner != g_uid || like.Group != g_gid) {
    if (::fchown(fd.get(), like.Owner, like.Group) != 0) {
      // Not ours to give away: the file stays with the user running.
    }
  }
  struct stat made;
  if (::fstat(fd.get(), &made) != 0) {
    // Removing the file may change errno, and Failed below must record why fstat failed.
    const int code = errno;
    ::unlinkat(DirOf(at), at.Name.c_str(), 0);
    errno = code;
    {
    Failed();
    return nullptr;
  }
  }
  const int opened = fd.get();
  fd.Release();
  return std::make_unique<SystemWriter>(at, opened, made);
}

std::unique_ptr<Writer> SystemFileSystem::CopyOf(OpenFile& from, const Place&, const Place& beside) {
  auto& source = static_cast<SystemFile&>(from);
  const FileStamp like = from.Stamp();
  std::unique_ptr<Writer> copy = Create(beside, like);
  if (!copy) return nullptr;
  const int to = static_cast<SystemWriter&>(*copy).Fd();
  // The size is the one seen when the source was opened.
  if (!CopyContents(source.Fd(), to, static_cast<off_t>(like.Size))) {
    Failed();
    const int code = t_failure;
    ::unlinkat(DirOf(copy->At()), copy->At().Name.c_str(), 0);
    t_failure = code;
    return nullptr;
  }
  CopyAttributes(source.Fd(), to);
  // After the contents, since writing them changed the modification time. A failure here does not
  // fail the copy.
  copy->SetTimes(from.Times());
  return copy;
}

bool SystemFileSystem::Name(const Place& from, const Place& to) {
  // Fails with EEXIST when the new name is taken. EINVAL means that the file system does not know
  // the flag, ENOSYS that the kernel lacks the call; only these two lead to the other way.
  if (::renameat2(DirOf(from), from.Name.c_str(), DirOf(to), to.Name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return Failed();
  // No such rename here: a second name, which no more replaces anything,
  // then the first one goes.
  if (::linkat(DirOf(from), from.Name.c_str(), DirOf(to), to.Name.c_str(), 0) != 0) return Failed();
  ::unlinkat(DirOf(from), from.Name.c_str(), 0);
  return true;
}

ExchangeResult SystemFileSystem::Exchange(const Place& one, const Place& other) {
  // Swaps the two names in one step, so neither is missing at any moment; both must exist.
  if (::renameat2(DirOf(one), one.Name.c_str(), DirOf(other), other.Name.c_str(), RENAME_EXCHANGE) == 0)
    return ExchangeResult::Exchanged;
  // Not recorded through Failed, so LastFailure still holds an earlier failure.
  if (errno == EINVAL || errno == ENOSYS) return ExchangeResult::Unsupported;
  Failed();
  return ExchangeResult::Failed;
}

bool SystemFileSystem::Rename(const Place& from, const Place& to, RenameWay) {
  // Unlike Name, replaces a file already at the new name, in one step.
  return ::renameat(DirOf(from), from.Name.c_str(), DirOf(to), to.Name.c_str()) == 0 || Failed();
}

bool SystemFileSystem::Remove(const Place& place) {
  // Removes the name itself, so a link goes and its target stays. A folder is refused.
  return ::unlinkat(DirOf(place), place.Name.c_str(), 0) == 0 || Failed();
}

void SystemFileSystem::FlushFolder(const Place& place) {
  // A new or changed name lasts through a power cut only once its folder is synced. Done as far as
  // possible: no failure is reported.
  if (Descriptor folder(::openat(DirOf(place), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.get() >= 0)
    ::fsync(folder.get());
}

bool SystemFileSystem::FlushVolume(const Place& place) {
  // syncfs takes any descriptor on the file system, so reading access is enough. It writes out
  // everything pending there, not just this file.
  Descriptor fd(::openat(DirOf(place), place.Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return (fd.get() >= 0 && ::syncfs(fd.get()) == 0) || Failed();
}

// There is no turn to hold on these systems, so callers get null.
std::unique_ptr<WritingTurn> SystemFileSystem::BeginWriting(const std::vector<FileStamp>&) { return nullptr; }

}  // namespace platform
