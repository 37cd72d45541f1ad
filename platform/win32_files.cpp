// Source files on Windows: opening and reading them, the buffers they are
// read into, and letting them go while they wait to be rewritten; and the
// turns the run's own readers and writers of one file take.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>

#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace platform {

char* AllocateBuffer(size_t size) { return new char[size]; }

void FreeBuffer(char* data, size_t) { delete[] data; }

std::string_view ReadStandardInput(Buffer& buffer) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  size_t done = 0;
  for (;;) {
    if (done == buffer.Capacity()) buffer.Grow(std::max<size_t>(buffer.Capacity() * 2, 64 << 10), done);
    const auto room = static_cast<DWORD>(std::min<size_t>(buffer.Capacity() - done, size_t{1} << 30));
    DWORD got = 0;
    if (!::ReadFile(input, buffer.Data() + done, room, &got, nullptr)) {
      const DWORD code = ::GetLastError();
      // The writing end of a pipe was closed: the end of the input.
      if (code == ERROR_BROKEN_PIPE) break;
      if (code == ERROR_OPERATION_ABORTED) CheckInterrupt();
      Raise("EReadError", "Stream read error");
    }
    if (got == 0) break;
    done += got;
    if (done >= kMaxFileSize)
      Raise("EInOutError", "Cannot read standard input. A file of 2 GiB or more is not converted");
  }
  return std::string_view(buffer.Data(), done);
}

FileKey KeyOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::optional<FileKey> KeyOf(const std::wstring& path) {
  Handle file(OpenForIdentity(path));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return KeyOf(info);
}

namespace {

std::mutex g_turnsMutex;
std::condition_variable g_turnsChanged;  // a reader is done
std::map<FileKey, int> g_readers;  // files open for reading, and by how many
std::multiset<FileKey> g_writing;  // files being written

// Registers a reader of the file that path names: nothing when path names
// nothing, false when the file is being written.
bool BeginReading(const std::wstring& path, std::optional<FileKey>& reading) {
  reading = KeyOf(path);
  if (!reading) return true;
  std::lock_guard lock(g_turnsMutex);
  if (g_writing.contains(*reading)) {
    reading.reset();
    return false;
  }
  ++g_readers[*reading];
  return true;
}

}  // namespace

void EndReading(const FileKey& key) {
  {
    std::lock_guard lock(g_turnsMutex);
    const auto reader = g_readers.find(key);
    if (reader != g_readers.end() && --reader->second == 0) g_readers.erase(reader);
  }
  g_turnsChanged.notify_all();
}

WritingFiles::WritingFiles(std::vector<FileKey> keys) : keys_(std::move(keys)) {
  std::unique_lock lock(g_turnsMutex);
  for (const FileKey& key : keys_) g_writing.insert(key);
  g_turnsChanged.wait_for(lock, std::chrono::seconds(5), [&] {
    return std::none_of(keys_.begin(), keys_.end(), [](const FileKey& key) { return g_readers.contains(key); });
  });
}

WritingFiles::~WritingFiles() {
  std::lock_guard lock(g_turnsMutex);
  for (const FileKey& key : keys_) g_writing.erase(g_writing.find(key));
}

// Opens the file for reading, as one of the run's readers of it.
void SourceFile::Open() {
  State& state = *state_;
  if (!BeginReading(state.path, state.reading)) RaiseFileFailure(state.path, ERROR_SHARING_VIOLATION, Access::Open);
  state.file = ::CreateFileW(state.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (state.file == INVALID_HANDLE_VALUE) RaiseFileFailure(state.path, ::GetLastError(), Access::Open);
  // Reading a pipe or a device could wait forever or never end.
  if (::GetFileType(state.file) != FILE_TYPE_DISK)
    Raise("EInOutError", "Cannot open file \"" + Narrow(FullPath(state.path)) + "\". Not a regular file");
  if (!::GetFileInformationByHandle(state.file, &state.info))
    RaiseFileFailure(state.path, ::GetLastError(), Access::Open);
  // Replaced between the look and the opening: the reader of this file.
  if (state.reading != KeyOf(state.info)) {
    if (state.reading) EndReading(*state.reading);
    std::lock_guard lock(g_turnsMutex);
    state.reading = KeyOf(state.info);
    ++g_readers[*state.reading];
  }
}

SourceFile::SourceFile(const std::string& path) : state_(std::make_unique<State>()) {
  state_->path = Widen(path);
  CheckPathText(state_->path);
  Open();
}

// An open file keeps the run's own writers of it waiting: it is let go
// while it waits for its turn.
void SourceFile::Suspend() { state_->Close(); }

bool SourceFile::Resume() {
  if (state_->file != INVALID_HANDLE_VALUE) return true;
  const FileStamp read = StampOf(state_->info);
  Open();
  return StampOf(state_->info) == read;
}

SourceFile::~SourceFile() = default;

uint64_t SourceFile::Size() const { return StampOf(state_->info).Size; }

FileStamp SourceFile::Stamp() const { return StampOf(state_->info); }

namespace {

// Reads size bytes, the whole file open as file, into data.
void ReadWhole(HANDLE file, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    DWORD got = 0;
    if (!::ReadFile(file, data + done, static_cast<DWORD>(size - done), &got, nullptr) || got == 0)
      Raise("EReadError", "Stream read error");
    done += got;
  }
}

// Runs make, which makes room for a file of size bytes, naming the file
// when there is no room: a 32-bit program may not find that much address
// space in one piece.
template <typename MakeRoom>
void MakeRoomFor(const std::wstring& path, uint64_t size, const MakeRoom& make) {
  try {
    make();
  } catch (const std::bad_alloc&) {
    Raise("EInOutError", "Cannot read file \"" + Narrow(FullPath(path)) + "\". Not enough memory to hold its " +
                             std::to_string(size) + " bytes");
  }
}

}  // namespace

std::string_view SourceFile::Read(Buffer& buffer, bool) {
  const uint64_t size = Size();
  if (size >= kMaxFileSize)
    Raise("EInOutError",
          "Cannot read file \"" + Narrow(FullPath(state_->path)) + "\". A file of 2 GiB or more is not converted");
  MakeRoomFor(state_->path, size, [&] { buffer.Reserve(size); });
  ReadWhole(state_->file, buffer.Data(), size);
  return std::string_view(buffer.Data(), size);
}

std::string_view SourceFile::Read(std::string& buffer) {
  const uint64_t size = Size();
  if (size >= kMaxFileSize)
    Raise("EInOutError",
          "Cannot read file \"" + Narrow(FullPath(state_->path)) + "\". A file of 2 GiB or more is not converted");
  MakeRoomFor(state_->path, size, [&] {
    if (buffer.size() < size) buffer.resize(size);
  });
  ReadWhole(state_->file, buffer.data(), size);
  return std::string_view(buffer.data(), size);
}

}  // namespace platform
