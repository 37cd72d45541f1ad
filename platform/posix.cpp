// The platform layer on Linux and other POSIX systems. Names are bytes,
// lines end in LF, console text is written as it is.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>

#include "platform/platform.h"
#include "platform/posix_walk.h"

namespace platform {

const char kSeparator = '/';
const std::string_view kLineEnd = "\n";

namespace {

std::vector<std::string> g_arguments;
std::string g_moduleName = "larkspan";

// The signal that asked the run to stop, or 0. Only set in the handler.
volatile sig_atomic_t g_stopSignal = 0;

void AskToStop(int signal) { g_stopSignal = signal; }

[[noreturn]] void Raise(const char* className, std::string message) {
  throw Error(className, std::move(message));
}

std::string SystemText(int code) {
  std::string text = std::strerror(code);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

// --- Console ---------------------------------------------------------------

// Standard output is buffered in 128 bytes, written out after every line on
// a terminal, and otherwise when the buffer fills and at the end.
constexpr size_t kOutputBufferSize = 128;
// What GatherOutput raises it to.
constexpr size_t kGatheredOutput = size_t{64} << 10;
size_t g_outputLimit = kOutputBufferSize;
std::string g_output;
bool g_outputOpened = false;
bool g_outputIsTerminal = false;

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int code = written < 0 ? errno : EIO;
      g_output.clear();
      if (fd == STDOUT_FILENO && code == EPIPE) throw Interruption(kClosedOutputStatus);
      Raise("EInOutError", "I/O error " + std::to_string(code == EBADF ? 105 : code));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

void WriteOutput() {
  std::string pending;
  pending.swap(g_output);
  WriteAll(STDOUT_FILENO, pending);
}

// --- Files -----------------------------------------------------------------

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  return absolute.lexically_normal().string();
}

// The checks made before a file is opened; the ones that need the file
// system only once opening has failed.
void CheckPath(const std::string& path) {
  if (std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; }))
    Raise("EArgumentException", "Invalid characters in path");
  if (path.size() >= PATH_MAX) Raise("EPathTooLongException", "The specified path is too long");
}

enum class Access { Open, Create };

[[noreturn]] void RaiseFileFailure(const std::string& path, int code, Access access) {
  if (code == ENAMETOOLONG) Raise("EPathTooLongException", "The specified path is too long");
  if (code == ENOENT || code == ENOTDIR) {
    const std::filesystem::path parent = std::filesystem::path(AbsolutePath(path)).parent_path();
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      Raise("EDirectoryNotFoundException", "The specified path was not found");
    if (code == ENOENT && access == Access::Open)
      Raise("EFileNotFoundException", "The specified file was not found");
  }
  Raise("EInOutError", std::string(access == Access::Open ? "Cannot open file \"" : "Cannot create file \"") +
                           AbsolutePath(path) + "\". " + SystemText(code));
}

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

FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.Volume = st.st_dev;
  stamp.Index = st.st_ino;
  stamp.Size = static_cast<uint64_t>(st.st_size);
  stamp.Modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  stamp.Changed = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  stamp.Mode = st.st_mode & 07777;
  stamp.Owner = st.st_uid;
  stamp.Group = st.st_gid;
  stamp.Links = static_cast<uint32_t>(st.st_nlink);
  return stamp;
}

// Files kept open while they wait to be rewritten, and how many may be:
// half of what the process may have open, whatever the threads.
std::atomic<int> g_keptOpen{0};
int g_keepOpenLimit = 64;

// Read once: they do not change during a run.
mode_t g_umask = 022;
uid_t g_uid = 0;
gid_t g_gid = 0;
std::string g_temporaryPrefix;  // ".larkspan-<pid>-"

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

void Start(int argc, char** argv) {
  g_umask = ::umask(0);
  ::umask(g_umask);
  g_uid = ::geteuid();
  g_gid = ::getegid();
  g_temporaryPrefix = ".larkspan-" + std::to_string(::getpid()) + "-";
  if (struct rlimit limit; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    g_keepOpenLimit = static_cast<int>(std::max<rlim_t>(limit.rlim_cur / 2, 16) - 16);
  // A closed pipe on standard output ends the run through its own steps,
  // quietly, instead of at whatever point the signal comes.
  ::signal(SIGPIPE, SIG_IGN);
  // Likewise a file size limit: the write fails and is reported.
  ::signal(SIGXFSZ, SIG_IGN);
  // A request to stop only sets a flag, looked at between steps. Without
  // SA_RESTART a wait in a system call ends, so that it is looked at soon.
  struct sigaction stop = {};
  stop.sa_handler = AskToStop;
  sigemptyset(&stop.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &stop, nullptr);
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '\0') g_arguments.emplace_back(argv[i]);
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
  if (length > 0)
    g_moduleName = std::filesystem::path(std::string(self, static_cast<size_t>(length))).filename().string();
  else if (argc > 0)
    g_moduleName = std::filesystem::path(argv[0]).filename().string();
}

std::vector<std::string> Arguments() { return g_arguments; }

void CheckInterrupt() {
  if (g_stopSignal != 0) throw Interruption(128 + g_stopSignal);
}

bool StopRequested() { return g_stopSignal != 0; }

bool IsSameOption(std::string_view argument, std::string_view option) { return argument == option; }

bool IsFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view Extension(std::string_view path) {
  const size_t stop = path.find_last_of("./");
  if (stop == std::string_view::npos || path[stop] != '.') return {};
  return path.substr(stop);
}

namespace {

void OpenOutput() {
  if (g_outputOpened) return;
  g_outputOpened = true;
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) Raise("EInOutError", "I/O error 105");
  g_outputIsTerminal = ::isatty(STDOUT_FILENO);
}

}  // namespace

void WriteLine(std::string_view text) {
  OpenOutput();
  g_output.append(text);
  g_output.append(kLineEnd);
  if (g_outputIsTerminal || g_output.size() >= g_outputLimit) WriteOutput();
}

void WriteBytes(std::string_view bytes) {
  OpenOutput();
  // Reports and diffs go out in large writes; a large piece is written
  // as it is instead of being copied first.
  constexpr size_t kLargeBuffer = size_t{64} << 10;
  if (bytes.size() >= kLargeBuffer) {
    FlushOutput();
    WriteAll(STDOUT_FILENO, bytes);
    return;
  }
  g_output.append(bytes);
  if (g_outputIsTerminal || g_output.size() >= kLargeBuffer) WriteOutput();
}

void WriteErrorLine(std::string_view text) {
  std::string line(text);
  line += kLineEnd;
  try {
    WriteAll(STDERR_FILENO, line);
  } catch (const Error&) {
  }
}

void GatherOutput() { g_outputLimit = kGatheredOutput; }

void FlushOutput() {
  if (!g_output.empty()) WriteOutput();
}

std::string ModuleName() { return g_moduleName; }

void WriteErrorReport(const std::string& report) {
  try {
    FlushOutput();
  } catch (const Error&) {
    // The report itself still goes to standard error.
  }
  std::string text = report.substr(0, 1024);
  text += kLineEnd;
  try {
    WriteAll(STDERR_FILENO, text);
  } catch (const Error&) {
  }
}

std::string ListText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return std::string(bytes);
}

std::string ResolvedPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(AbsolutePath(path), error);
  return error ? AbsolutePath(path) : resolved.lexically_normal().string();
}

void CreateFolders(const std::string& path) {
  // Made for the user running alone: a backup there keeps the script's
  // mode, while the folders the script is in may be what keeps others out.
  std::vector<std::string> missing;
  std::string folder = path;
  struct stat st;
  for (;;) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || ::stat(folder.c_str(), &st) == 0) break;
    if (errno != ENOENT) RaiseFileFailure(path, errno, Access::Create);
    missing.push_back(folder);
    const size_t cut = folder.find_last_of('/');
    if (cut == std::string::npos) break;
    folder.resize(cut);
  }
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    if (::mkdir(made->c_str(), 0700) == 0) continue;
    if (errno == EEXIST && ::stat(made->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // made meanwhile
    RaiseFileFailure(path, errno, Access::Create);
  }
  if (missing.empty() && !folder.empty() && !S_ISDIR(st.st_mode)) RaiseFileFailure(path, ENOTDIR, Access::Create);
}

namespace {

// Buffers from this size on are mapped in huge pages: on a virtual machine
// each page fault of a read into fresh memory costs tens of microseconds.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMappedBuffer = 2 * kHugePage;

size_t MappedSize(size_t size) { return (size + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

char* AllocateBuffer(size_t size) {
  if (size < kMappedBuffer) {
    if (char* data = static_cast<char*>(std::malloc(size))) return data;
    throw std::bad_alloc();
  }
  // Mapped with a huge page's room to spare, then cut to a huge page's
  // boundary at both ends.
  const size_t mapped = MappedSize(size);
  void* area = ::mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(area);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(area, aligned - start);
  if (const uintptr_t end = aligned + mapped; end < start + mapped + kHugePage)
    ::munmap(reinterpret_cast<void*>(end), start + mapped + kHugePage - end);
  ::madvise(reinterpret_cast<void*>(aligned), mapped, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

void FreeBuffer(char* data, size_t size) {
  if (size < kMappedBuffer)
    std::free(data);
  else
    ::munmap(data, MappedSize(size));
}

bool IsOwnTemporaryName(std::string_view name) {
  return (!g_temporaryPrefix.empty() && name.starts_with(g_temporaryPrefix)) || name.ends_with(kJournalSuffix);
}

bool IsAbsolutePath(std::string_view path) { return path.starts_with('/'); }

EntryKind KindOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::None;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Other;
}

bool RemoveFolderIfEmpty(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

void RequireExisting(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    Raise("EInOutError", "Cannot open file \"" + AbsolutePath(path) + "\". " + SystemText(errno));
}

bool GetFileStamp(const std::string& path, FileStamp& stamp) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  stamp = StampOf(st);
  return true;
}

std::string_view ReadStandardInput(Buffer& buffer) {
  size_t done = 0;
  for (;;) {
    if (done == buffer.Capacity()) buffer.Grow(std::max<size_t>(buffer.Capacity() * 2, 64 << 10), done);
    const ssize_t got = ::read(STDIN_FILENO, buffer.Data() + done, buffer.Capacity() - done);
    if (got < 0 && errno == EINTR) {
      CheckInterrupt();
      continue;
    }
    if (got < 0) Raise("EReadError", "Stream read error");
    if (got == 0) break;
    done += static_cast<size_t>(got);
    if (done >= kMaxFileSize)
      Raise("EInOutError", "Cannot read standard input. A file of 2 GiB or more is not converted");
  }
  return std::string_view(buffer.Data(), done);
}

bool GetDirectoryId(const std::string& path, FileId& id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  id.Volume = st.st_dev;
  id.Index = st.st_ino;
  return true;
}

struct SourceFile::State {
  std::string path;
  Descriptor fd;
  struct stat st;
  bool kept = false;  // counted in g_keptOpen
  ~State() {
    if (kept) --g_keptOpen;
  }
};

SourceFile::SourceFile(const std::string& path) : state_(std::make_unique<State>()) {
  CheckPath(path);
  state_->path = path;
  Open();
}

void SourceFile::Open() {
  const std::string& path = state_->path;
  std::string refusal;
  state_->fd.Reset(OpenPathAsLinksAllow(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, refusal));
  if (!refusal.empty()) {
    refusal[0] = 'N';
    Raise("EInOutError", "Cannot open file \"" + AbsolutePath(path) + "\". " + refusal);
  }
  if (state_->fd.get() < 0) RaiseFileFailure(path, errno, Access::Open);
  if (::fstat(state_->fd.get(), &state_->st) != 0) RaiseFileFailure(path, errno, Access::Open);
  // Reading a pipe or a device could wait forever or never end.
  if (!S_ISREG(state_->st.st_mode))
    Raise("EInOutError", "Cannot open file \"" + AbsolutePath(path) + "\". Not a regular file");
}

SourceFile::~SourceFile() = default;

// An open descriptor keeps nobody from writing the file: it stays open.
void SourceFile::Suspend() {
  if (state_->kept || state_->fd.get() < 0) return;
  if (g_keptOpen.fetch_add(1) < g_keepOpenLimit) {
    state_->kept = true;
    return;
  }
  --g_keptOpen;
  state_->fd.Reset();
}

bool SourceFile::Resume() {
  if (state_->fd.get() >= 0) return true;
  const FileStamp read = StampOf(state_->st);
  Open();
  return StampOf(state_->st) == read;
}

uint64_t SourceFile::Size() const { return static_cast<uint64_t>(state_->st.st_size); }

FileStamp SourceFile::Stamp() const { return StampOf(state_->st); }

namespace {

// Reads the whole file open as fd, of size bytes, into data.
void ReadWhole(int fd, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, data + done, size - done);
    if (got < 0 && errno == EINTR) {
      CheckInterrupt();
      continue;
    }
    if (got <= 0) Raise("EReadError", "Stream read error");
    done += static_cast<size_t>(got);
  }
}

// Runs make, which makes room for a file of size bytes, naming the file
// when there is no room (a limit on the address space, a 32-bit program).
template <typename MakeRoom>
void MakeRoomFor(const std::string& path, uint64_t size, const MakeRoom& make) {
  try {
    make();
  } catch (const std::bad_alloc&) {
    Raise("EInOutError", "Cannot read file \"" + AbsolutePath(path) + "\". Not enough memory to hold its " +
                             std::to_string(size) + " bytes");
  }
}

}  // namespace

std::string_view SourceFile::Read(Buffer& buffer) {
  const uint64_t size = Size();
  if (size >= kMaxFileSize)
    Raise("EInOutError",
          "Cannot read file \"" + AbsolutePath(state_->path) + "\". A file of 2 GiB or more is not converted");
  MakeRoomFor(state_->path, size, [&] { buffer.Reserve(size); });
  ReadWhole(state_->fd.get(), buffer.Data(), size);
  return std::string_view(buffer.Data(), size);
}

std::string_view SourceFile::Read(std::string& buffer) {
  const uint64_t size = Size();
  if (size >= kMaxFileSize)
    Raise("EInOutError",
          "Cannot read file \"" + AbsolutePath(state_->path) + "\". A file of 2 GiB or more is not converted");
  MakeRoomFor(state_->path, size, [&] {
    if (buffer.size() < size) buffer.resize(size);
  });
  ReadWhole(state_->fd.get(), buffer.data(), size);
  return std::string_view(buffer.data(), size);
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
