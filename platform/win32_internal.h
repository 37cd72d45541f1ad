#pragma once
// What the Windows sources of the platform layer share: the failures they
// raise, handles, full paths and file identities, and the turns the run's
// own readers and writers of a file take.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/platform.h"
#include "platform/win32_text.h"

namespace platform {

// Data that cannot be written fails every file alike.
[[noreturn]] inline void Raise(const char* className, std::string message) {
  throw Error(className, std::move(message), std::string_view(className) == "EWriteError");
}

// Paths and the failures of opening them.
void CheckPathText(std::wstring_view path);
std::wstring FullPath(const std::wstring& path);
[[noreturn]] void RaiseFileFailure(const std::wstring& path, DWORD code, Access access);
std::wstring AbsolutePath(const std::wstring& path);
std::wstring WithoutPrefix(const std::wstring& path);

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  // Gives the handle up to whoever closes it.
  HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  bool Close() {
    const bool closed = ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What a file is.
HANDLE OpenForIdentity(const std::wstring& path, DWORD flags = 0);
std::wstring FinalPath(HANDLE file);
FileStamp StampOf(const BY_HANDLE_FILE_INFORMATION& info);

// ".larkspan-<process>-", set once at the start.
extern std::wstring g_temporaryPrefix;
extern std::string g_temporaryPrefixText;

// Worker threads read the files ahead of the one the run writes, each open
// for reading and shared with readers only, which keeps the file from being
// written, replaced or renamed meanwhile; a file the walk meets again under
// another name could be open so just when it is written. The run's own
// readers and writers of a file therefore take turns: a writer waits for the
// readers that have the file open, and a reader does not open a file being
// written but fails as a file held open does (the run reads it again, in
// order, after the write). A reader never waits: it may hold another file
// open, and readers take their turns in walk order. Files are told apart by
// volume and index.
using FileKey = std::pair<uint64_t, uint64_t>;

FileKey KeyOf(const BY_HANDLE_FILE_INFORMATION& info);
std::optional<FileKey> KeyOf(const std::wstring& path);
void EndReading(const FileKey& key);

// Marks files as being written for its lifetime, once the readers that have
// them open are done. A reader waiting for something else for long (a
// share of what may be read ahead) is waited for 5 s at most: the step
// then fails on the file held open, instead of the run waiting forever.
class WritingFiles {
 public:
  explicit WritingFiles(std::vector<FileKey> keys);
  ~WritingFiles();
  WritingFiles(const WritingFiles&) = delete;
  WritingFiles& operator=(const WritingFiles&) = delete;

 private:
  std::vector<FileKey> keys_;
};

struct SourceFile::State {
  std::wstring path;
  HANDLE file = INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION info = {};
  std::optional<FileKey> reading;
  ~State() { Close(); }
  void Close() {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    if (reading) EndReading(*reading);
    reading.reset();
  }
};

}  // namespace platform
