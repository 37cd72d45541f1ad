// Source files on Linux and other POSIX systems: opening and reading them,
// the buffers they are read into, and keeping them open while they wait to
// be rewritten.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/posix_walk.h"

namespace platform {

std::atomic<int> g_keptOpen{0};
int g_keepOpenLimit = 64;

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

SourceFile::SourceFile(const std::string& path) : state_(std::make_unique<State>()) {
  CheckPath(path);
  state_->path = path;
  Open();
}

void SourceFile::Open() {
  const std::string& path = state_->path;
  std::string refusal;
  // Opened from its folder, which is kept: the rewrite works there.
  const size_t last = path.find_last_of('/');
  const std::string folderPath = last == std::string::npos ? "." : last == 0 ? "/" : path.substr(0, last);
  state_->entry.Name = last == std::string::npos ? path : path.substr(last + 1);
  state_->entry.Shown = path;
  state_->entry.Folder = OpenFolderAsLinksAllow(folderPath, refusal);
  if (state_->entry.Folder)
    state_->fd.Reset(OpenAsLinksAllow(DirOf(state_->entry), state_->entry.Name.c_str(),
                                      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, refusal, &state_->viaLink));
  else
    state_->fd.Reset();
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

// Reads size bytes of the file open as fd from offset on into data; false
// on a failure or a file that ended before them. stop, where given, is
// asked after a read that a signal broke off.
bool ReadAt(int fd, char* data, size_t size, size_t offset, void (*stop)()) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      if (stop) stop();
      continue;
    }
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Reads the whole file open as fd, of size bytes, into data.
void ReadWhole(int fd, char* data, size_t size, bool halves) {
  if (halves && WorthSplitting(size)) {
    const size_t half = size / 2;
    bool secondRead = false;
    std::thread second;
    try {
      second = std::thread([&] { secondRead = ReadAt(fd, data + half, size - half, half, nullptr); });
    } catch (const std::system_error&) {
      halves = false;  // no thread to be had: one read does it all
    }
    if (halves) {
      const bool firstRead = ReadAt(fd, data, half, 0, nullptr);
      second.join();
      CheckInterrupt();
      if (!firstRead || !secondRead) Raise("EReadError", "Stream read error");
      return;
    }
  }
  if (!ReadAt(fd, data, size, 0, &CheckInterrupt)) Raise("EReadError", "Stream read error");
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

std::string_view SourceFile::Read(Buffer& buffer, bool halves) {
  const uint64_t size = Size();
  if (size >= kMaxFileSize)
    Raise("EInOutError",
          "Cannot read file \"" + AbsolutePath(state_->path) + "\". A file of 2 GiB or more is not converted");
  MakeRoomFor(state_->path, size, [&] { buffer.Reserve(size); });
  ReadWhole(state_->fd.get(), buffer.Data(), size, halves);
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
  ReadWhole(state_->fd.get(), buffer.data(), size, false);
  return std::string_view(buffer.data(), size);
}

}  // namespace platform
