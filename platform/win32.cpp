// The platform layer on Windows. Names are UTF-16 there and UTF-8 (with
// unpaired surrogates kept, as in WTF-8) above this layer; console lines end
// in CR LF and are converted to the console's or the system's code page.

#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "platform/platform.h"

namespace platform {

const char kSeparator = '\\';
const std::string_view kLineEnd = "\r\n";

namespace {

[[noreturn]] void Raise(const char* className, std::string message) {
  throw Error(className, std::move(message));
}

// --- Text ------------------------------------------------------------------

std::wstring Widen(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char lead = s[i];
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + length > n) break;
    uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (size_t k = 1; k < length; ++k) code = (code << 6) | (s[i + k] & 0x3F);
    if (code >= 0x10000) {
      code -= 0x10000;
      wide += static_cast<wchar_t>(0xD800 + (code >> 10));
      wide += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
    } else {
      wide += static_cast<wchar_t>(code);
    }
    i += length;
  }
  return wide;
}

std::string Narrow(std::wstring_view wide) {
  std::string text;
  text.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t code = wide[i];
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    }
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      text += static_cast<char>(0xE0 | (code >> 12));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (code >> 18));
      text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}

std::string ToCodePage(UINT codePage, std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length = ::WideCharToMultiByte(codePage, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(std::max(length, 0)), '\0');
  ::WideCharToMultiByte(codePage, 0, wide.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

// The system's text for an error code, without trailing periods or blanks.
std::string SystemText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length ? std::wstring(buffer, length) : L"System error " + std::to_wstring(code);
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'.' || text.back() <= L' ')) text.pop_back();
  return Narrow(text);
}

// --- Console ---------------------------------------------------------------

// Standard output is buffered in 128 bytes, written out after every line on
// a console, and otherwise when the buffer fills and at the end.
constexpr size_t kOutputBufferSize = 128;
std::string g_output;
HANDLE g_stdout = nullptr;
bool g_outputOpened = false;
bool g_outputIsConsole = false;
UINT g_outputCodePage = CP_ACP;

[[noreturn]] void RaiseIoError(DWORD code) {
  switch (code) {
    case 2: Raise("EInOutError", "File not found");
    case 3: Raise("EInOutError", "Invalid filename");
    case 4: Raise("EInOutError", "Too many open files");
    case 5: Raise("EInOutError", "File access denied");
    case 100: Raise("EInOutError", "Read beyond end of file");
    case 101: Raise("EInOutError", "Disk full");
    case 106: Raise("EInOutError", "Invalid numeric input");
    default: Raise("EInOutError", "I/O error " + std::to_string(code));
  }
}

void WriteOutput() {
  std::string pending;
  pending.swap(g_output);
  const char* data = pending.data();
  size_t left = pending.size();
  while (left > 0) {
    DWORD written = 0;
    if (!::WriteFile(g_stdout, data, static_cast<DWORD>(left), &written, nullptr)) RaiseIoError(::GetLastError());
    if (written == 0) RaiseIoError(ERROR_HANDLE_DISK_FULL);
    data += written;
    left -= written;
  }
}

// --- Paths -----------------------------------------------------------------

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kUncPrefix = L"\\\\?\\UNC\\";

size_t PrefixLength(std::wstring_view path) {
  if (path.starts_with(kUncPrefix)) return kUncPrefix.size();
  if (path.starts_with(kLongPrefix)) return kLongPrefix.size();
  return 0;
}

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The checks that need no file system, in the order they are made.
void CheckPathText(std::wstring_view path) {
  if (path.size() >= MAX_PATH && !path.starts_with(kLongPrefix))
    Raise("EPathTooLongException", "The specified path is too long");
  const size_t prefix = PrefixLength(path);
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != L':') continue;
    const bool driveColon = i == prefix + 1 && IsDriveLetter(path[prefix]);
    if (!driveColon) Raise("ENotSupportedException", "The path format is not supported");
  }
  if (std::all_of(path.begin(), path.end(), [](wchar_t c) { return c <= L' '; }))
    Raise("EArgumentException", "Invalid characters in path");
  for (wchar_t c : path.substr(prefix))
    if (c < 0x20 || c == L'"' || c == L'<' || c == L'>' || c == L'|')
      Raise("EArgumentException", "Invalid characters in path");
}

std::wstring FullPath(const std::wstring& path) {
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(needed, L'\0');
  const DWORD length = needed ? ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr) : 0;
  if (length == 0 || length >= needed) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) Raise("ENotSupportedException", SystemText(code));
    return path;
  }
  full.resize(length);
  return full;
}

enum class Access { Open, Create };

// After a failed open: the checks that need the file system, then the
// open's own error.
[[noreturn]] void RaiseFileFailure(const std::wstring& path, DWORD code, Access access) {
  const std::wstring full = FullPath(path);
  const size_t slash = full.find_last_of(L'\\');
  if (slash != std::wstring::npos && slash > 0) {
    std::wstring dir = full.substr(0, slash + 1);
    const DWORD attributes = ::GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      Raise("EDirectoryNotFoundException", "The specified path was not found");
  }
  if (access == Access::Open) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
      Raise("EFileNotFoundException", "The specified file was not found");
  }
  Raise("EInOutError", std::string(access == Access::Open ? "Cannot open file \"" : "Cannot create file \"") +
                           Narrow(full) + "\". " + SystemText(code));
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  bool Close() {
    const bool closed = ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

// A name for a temporary file beside target that does not exist yet.
std::wstring TemporaryName(const std::wstring& target) {
  static unsigned counter = 0;
  const size_t slash = target.find_last_of(L"\\/:");
  const std::wstring dir = slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
  for (;;) {
    std::wstring name = dir + L".larkspan-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                        std::to_wstring(++counter) + L".tmp";
    if (::GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) return name;
  }
}

bool CanOpen(const std::wstring& path, DWORD access, DWORD flags) {
  Handle file(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, flags, nullptr));
  return file.valid() || ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// Set by the console's control handler when Ctrl-C, Ctrl-Break or the
// closing of the console asks the run to stop.
volatile LONG g_stopAsked = 0;

BOOL WINAPI AskToStop(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      ::InterlockedExchange(&g_stopAsked, 1);
      // A closed console ends the process as soon as this returns: the
      // run gets the time Windows allows to undo what it is writing.
      if (event == CTRL_CLOSE_EVENT) ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void Start(int, char**) { ::SetConsoleCtrlHandler(AskToStop, TRUE); }

void CheckInterrupt() {
  // The status a console program ends with on Ctrl-C.
  if (g_stopAsked) throw Interruption(static_cast<int>(STATUS_CONTROL_C_EXIT));
}

bool StopRequested() { return g_stopAsked != 0; }

// Splits the raw command line afresh: separators are U+0001 to U+0020
// outside double quotes, quotes join stretches and are dropped, a backslash
// is an ordinary character, a leading pair of quotes is skipped like a
// separator, and the arguments end at the first empty one.
std::vector<std::string> Arguments() {
  const wchar_t* p = ::GetCommandLineW();
  std::vector<std::string> arguments;
  for (bool first = true;; first = false) {
    for (;;) {
      while (*p != 0 && *p <= L' ') ++p;
      if (p[0] == L'"' && p[1] == L'"')
        p += 2;
      else
        break;
    }
    std::wstring argument;
    while (*p > L' ') {
      if (*p == L'"') {
        ++p;
        while (*p != 0 && *p != L'"') argument += *p++;
        if (*p != 0) ++p;
      } else {
        argument += *p++;
      }
    }
    if (argument.empty()) break;
    if (!first) arguments.push_back(Narrow(argument));
  }
  return arguments;
}

bool IsSameOption(std::string_view argument, std::string_view option) {
  const std::wstring a = Widen(argument);
  const std::wstring b = Widen(option);
  return ::CompareStringW(LOCALE_USER_DEFAULT, 0, a.c_str(), static_cast<int>(a.size()), b.c_str(),
                          static_cast<int>(b.size())) == CSTR_EQUAL;
}

bool IsFile(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return CanOpen(wide, GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
  return true;
}

bool IsDirectory(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return CanOpen(wide, 0, FILE_FLAG_BACKUP_SEMANTICS);
  return true;
}

std::string_view Extension(std::string_view path) {
  const size_t stop = path.find_last_of(".\\:");
  if (stop == std::string_view::npos || path[stop] != '.') return {};
  return path.substr(stop);
}

void WriteLine(std::string_view text) {
  if (!g_outputOpened) {
    g_outputOpened = true;
    g_stdout = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (g_stdout == INVALID_HANDLE_VALUE || g_stdout == nullptr) RaiseIoError(105);
    g_outputIsConsole = ::GetFileType(g_stdout) == FILE_TYPE_CHAR;
    g_outputCodePage = g_outputIsConsole ? ::GetConsoleOutputCP() : ::GetACP();
  }
  if (g_stdout == INVALID_HANDLE_VALUE || g_stdout == nullptr) RaiseIoError(105);
  g_output += ToCodePage(g_outputCodePage, Widen(text));
  g_output += kLineEnd;
  if (g_outputIsConsole || g_output.size() >= kOutputBufferSize) WriteOutput();
}

void FlushOutput() {
  if (!g_output.empty()) WriteOutput();
}

std::string ModuleName() {
  wchar_t module[MAX_PATH] = L"";
  const DWORD length = ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  const std::wstring path(module, length);
  return Narrow(path.substr(path.find_last_of(L"\\/") + 1));
}

void WriteErrorReport(const std::string& report) {
  try {
    FlushOutput();
  } catch (const Error&) {
    // The report itself still goes to standard error.
  }
  // Characters count in UTF-16, as the system counts them; the report is
  // shown in the OEM code page, as consoles show it.
  std::wstring text = Widen(report).substr(0, 1024);
  text += L"\r\n";
  const std::string bytes = ToCodePage(CP_OEMCP, text);
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

bool GetDirectoryId(const std::string& path, FileId& id) {
  Handle dir(::CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!dir.valid() || !::GetFileInformationByHandle(dir.get(), &info)) return false;
  id.Volume = info.dwVolumeSerialNumber;
  id.Index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

struct DirSearch::State {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data;
  bool pending = false;  // data holds an entry not handed out yet
  std::string dirPath;
  std::string failure;
};

DirSearch::DirSearch(const std::string& dirPath) : state_(std::make_unique<State>()) {
  state_->dirPath = dirPath;
  state_->find = ::FindFirstFileW(Widen(dirPath + "*.*").c_str(), &state_->data);
  state_->pending = state_->find != INVALID_HANDLE_VALUE;
  const DWORD code = state_->pending ? ERROR_SUCCESS : ::GetLastError();
  if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND) state_->failure = SystemText(code);
}

std::string DirSearch::Failure() const { return state_->failure; }

DirSearch::~DirSearch() {
  if (state_->find != INVALID_HANDLE_VALUE) ::FindClose(state_->find);
}

bool DirSearch::Next(DirEntry& entry) {
  if (!state_->pending) {
    if (state_->find == INVALID_HANDLE_VALUE || !::FindNextFileW(state_->find, &state_->data)) return false;
  }
  state_->pending = false;
  entry.Name = Narrow(state_->data.cFileName);
  const DWORD attributes = state_->data.dwFileAttributes;
  entry.IsDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                      (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) || IsDirectory(state_->dirPath + entry.Name));
  return true;
}

struct SourceFile::State {
  std::wstring path;
  HANDLE file = INVALID_HANDLE_VALUE;
  void Close() {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
};

SourceFile::SourceFile(const std::string& path) : state_(std::make_unique<State>()) {
  state_->path = Widen(path);
  CheckPathText(state_->path);
  state_->file = ::CreateFileW(state_->path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (state_->file == INVALID_HANDLE_VALUE) RaiseFileFailure(state_->path, ::GetLastError(), Access::Open);
}

SourceFile::~SourceFile() { state_->Close(); }

std::string_view SourceFile::Read(std::string& buffer) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(state_->file, &size)) Raise("EReadError", "Stream read error");
  if (static_cast<uint64_t>(size.QuadPart) >= kMaxFileSize)
    Raise("EInOutError",
          "Cannot read file \"" + Narrow(FullPath(state_->path)) + "\". A file of 2 GiB or more is not converted");
  const auto bytes = static_cast<size_t>(size.QuadPart);
  if (buffer.size() < bytes) buffer.resize(bytes);
  size_t done = 0;
  while (done < bytes) {
    DWORD got = 0;
    if (!::ReadFile(state_->file, buffer.data() + done, static_cast<DWORD>(bytes - done), &got, nullptr) || got == 0)
      Raise("EReadError", "Stream read error");
    done += got;
  }
  return std::string_view(buffer.data(), bytes);
}

namespace {

// Whether CreateHardLinkW failed because no hard link can be made there
// (another volume, a file system without them, too many links), rather
// than because the backup cannot be created at all.
bool CannotLink(DWORD code) {
  return code == ERROR_NOT_SAME_DEVICE || code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_TOO_MANY_LINKS || code == ERROR_CALL_NOT_IMPLEMENTED;
}

// Windows refuses to replace a read-only file; so does the backup, on
// every Windows-like system.
void RefuseReadOnly(const std::wstring& backup) {
  const DWORD existing = ::GetFileAttributesW(backup.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY))
    RaiseFileFailure(backup, ERROR_ACCESS_DENIED, Access::Create);
}

// Whether a name could not be created because something stands there. A
// link that leads nowhere is found only so: no attribute shows it.
bool IsTaken(DWORD code) { return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS; }

// Puts temporary in place of backup, or removes it and raises.
void MoveOver(const std::wstring& temporary, const std::wstring& backup) {
  if (::MoveFileExW(temporary.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
  const DWORD code = ::GetLastError();
  ::SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(temporary.c_str());
  RaiseFileFailure(backup, code, Access::Create);
}

// Copies source to copy, a name nothing stands at; with flush, the copy is
// on disk before this returns. ERROR_SUCCESS, or the error after removing
// what was made.
DWORD CopyToNew(const std::wstring& source, const std::wstring& copy, bool flush) {
  if (!::CopyFileW(source.c_str(), copy.c_str(), TRUE)) {
    const DWORD code = ::GetLastError();
    if (!IsTaken(code)) ::DeleteFileW(copy.c_str());
    return code;
  }
  if (!flush) return ERROR_SUCCESS;
  Handle file(::CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.valid() && ::FlushFileBuffers(file.get()) && file.Close()) return ERROR_SUCCESS;
  const DWORD code = ::GetLastError();
  ::DeleteFileW(copy.c_str());
  return code;
}

// Makes backup a complete copy of source; whatever stands there (an older
// backup, a link, one that leads nowhere) is replaced only by a copy made
// whole beside it, never followed. With flush, the copy is on disk before
// this returns.
void CopyBackup(const std::wstring& source, const std::wstring& backup, bool flush) {
  RefuseReadOnly(backup);
  DWORD code = CopyToNew(source, backup, flush);
  if (code == ERROR_SUCCESS) return;
  if (IsTaken(code)) {
    const std::wstring copy = TemporaryName(backup);
    code = CopyToNew(source, copy, flush);
    if (code == ERROR_SUCCESS) {
      MoveOver(copy, backup);
      return;
    }
  }
  RaiseFileFailure(backup, code, Access::Create);
}

// Gives source the name backup as well. Whatever stands there is replaced
// only once a link to source stands beside it, never followed. Where no
// hard link can be made, a copy.
void LinkBackup(const std::wstring& source, const std::wstring& backup) {
  RefuseReadOnly(backup);
  if (::CreateHardLinkW(backup.c_str(), source.c_str(), nullptr)) return;
  DWORD code = ::GetLastError();
  if (IsTaken(code)) {
    const std::wstring link = TemporaryName(backup);
    if (::CreateHardLinkW(link.c_str(), source.c_str(), nullptr)) {
      MoveOver(link, backup);
      // Wine takes a symbolic link at backup that leads to source for
      // source itself, and reports the move done with nothing moved; a
      // copy, another file, does replace that link.
      if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) return;
      ::DeleteFileW(link.c_str());
      code = ERROR_NOT_SUPPORTED;
    } else {
      code = ::GetLastError();
    }
  }
  if (!CannotLink(code)) RaiseFileFailure(backup, code, Access::Create);
  CopyBackup(source, backup, false);
}

// Writes all of bytes to file. Between chunks a stop that was asked for is
// obeyed when mayStop.
bool WriteFully(HANDLE file, std::string_view bytes, bool mayStop) {
  constexpr size_t kChunk = size_t{4} << 20;
  while (!bytes.empty()) {
    if (mayStop) CheckInterrupt();
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min(bytes.size(), kChunk));
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// The identity of the file open as handle, or of the one path names.
bool Identify(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &info);
}

bool IsSameFile(const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& file) {
  Handle other(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  return Identify(other.get(), info) && info.dwVolumeSerialNumber == file.dwVolumeSerialNumber &&
         info.nFileIndexHigh == file.nFileIndexHigh && info.nFileIndexLow == file.nFileIndexLow;
}

// A path without its long-path prefix, as a full path reads.
std::wstring WithoutPrefix(const std::wstring& path) {
  if (path.starts_with(kUncPrefix)) return L"\\\\" + path.substr(kUncPrefix.size());
  return path.substr(PrefixLength(path));
}

// The file that a rewrite of name, open as file, must replace. Where name is
// a symbolic link (or another reparse point, or a chain of them) that is the
// file the link ends at, so that the link stays a link and its target gets
// the new content; otherwise, or when the system cannot tell, name itself.
std::wstring LinkTarget(HANDLE file, const std::wstring& name) {
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return name;
    const bool fits = length < final.size();
    final.resize(length);
    if (fits) break;
  }
  const std::wstring plain = WithoutPrefix(final);
  const std::wstring full = WithoutPrefix(FullPath(name));
  const bool same = ::CompareStringOrdinal(plain.data(), static_cast<int>(plain.size()), full.data(),
                                           static_cast<int>(full.size()), TRUE) == CSTR_EQUAL;
  return same ? name : final;
}

}  // namespace

void SourceFile::Rewrite(std::string_view contents, const std::string& backupPath) {
  const std::wstring& path = state_->path;
  const std::wstring backup = Widen(backupPath);
  CheckPathText(backup);
  CheckPathText(path);
  BY_HANDLE_FILE_INFORMATION info = {};
  const bool known = Identify(state_->file, info);
  // A link is written through: its target is replaced, its backup stands
  // beside the link's own name.
  const std::wstring target = LinkTarget(state_->file, path);
  // Linking, copying and replacing open the file themselves.
  state_->Close();
  // An interrupted run may have left the backup linked to the file already:
  // that name is no other user of the file, and is the backup wanted. A
  // symbolic link there is no second name of the file.
  const bool backedUp = known && info.nNumberOfLinks > 1 && IsSameFile(backup, info);
  const DWORD links = known ? info.nNumberOfLinks - (backedUp ? 1 : 0) : 1;
  CheckInterrupt();

  if (links > 1) {
    // Every name of the file must see the new content: it is written in
    // place, once a copy of the old one is on disk.
    CopyBackup(target, backup, true);
    CheckInterrupt();
    Handle file(::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    if (!file.valid()) RaiseFileFailure(path, ::GetLastError(), Access::Create);
    if (!WriteFully(file.get(), contents, false) || !::SetEndOfFile(file.get()) || !file.Close())
      Raise("EWriteError", "Stream write error");
    return;
  }

  // The old bytes stay where they are, under the backup's name.
  if (!backedUp) LinkBackup(target, backup);
  const std::wstring temporary = TemporaryName(target);
  {
    Handle file(::CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) RaiseFileFailure(path, ::GetLastError(), Access::Create);
    bool written = false;
    try {
      written = WriteFully(file.get(), contents, true);
    } catch (const Interruption&) {
      file.Close();
      ::DeleteFileW(temporary.c_str());
      throw;
    }
    if (!file.Close()) written = false;
    if (!written) {
      ::DeleteFileW(temporary.c_str());
      Raise("EWriteError", "Stream write error");
    }
  }
  // ReplaceFileW keeps the attributes and security of the file it replaces.
  if (!::ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                      nullptr)) {
    const DWORD code = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    RaiseFileFailure(path, code, Access::Create);
  }
}

}  // namespace platform
