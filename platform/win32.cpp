// The platform layer on Windows. Names are UTF-16 there and UTF-8 (with
// unpaired surrogates kept, as in WTF-8) above this layer; console lines end
// in CR LF and are converted to the console's or the system's code page.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>

#include "platform/platform.h"
#include "platform/win32_text.h"

namespace platform {

const char kSeparator = '\\';
const std::string_view kLineEnd = "\r\n";

namespace {

[[noreturn]] void Raise(const char* className, std::string message) {
  throw Error(className, std::move(message));
}

}  // namespace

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

std::wstring FromCodePage(UINT codePage, std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int length = ::MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(std::max(length, 0)), L'\0');
  ::MultiByteToWideChar(codePage, 0, bytes.data(), size, wide.data(), length);
  return wide;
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

namespace {

// --- Console ---------------------------------------------------------------

// Standard output is buffered in 128 bytes, written out after every line on
// a console, and otherwise when the buffer fills and at the end.
constexpr size_t kOutputBufferSize = 128;
// What GatherOutput raises it to.
constexpr size_t kGatheredOutput = size_t{64} << 10;
size_t g_outputLimit = kOutputBufferSize;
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

// Writes all of bytes to standard output. A console takes them in pieces
// it can hold.
void WriteAll(std::string_view bytes) {
  const size_t chunk = g_outputIsConsole ? size_t{16} << 10 : size_t{16} << 20;
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min(bytes.size(), chunk));
    if (!::WriteFile(g_stdout, bytes.data(), size, &written, nullptr)) {
      const DWORD code = ::GetLastError();
      // The reader of the pipe quit: the run ends quietly.
      if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE) throw Interruption(kClosedOutputStatus);
      RaiseIoError(code);
    }
    if (written == 0) RaiseIoError(ERROR_HANDLE_DISK_FULL);
    bytes.remove_prefix(written);
  }
}

void WriteOutput() {
  std::string pending;
  pending.swap(g_output);
  WriteAll(pending);
}

void OpenOutput() {
  if (!g_outputOpened) {
    g_outputOpened = true;
    g_stdout = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (g_stdout == INVALID_HANDLE_VALUE || g_stdout == nullptr) RaiseIoError(105);
    g_outputIsConsole = ::GetFileType(g_stdout) == FILE_TYPE_CHAR;
    g_outputCodePage = g_outputIsConsole ? ::GetConsoleOutputCP() : ::GetACP();
  }
  if (g_stdout == INVALID_HANDLE_VALUE || g_stdout == nullptr) RaiseIoError(105);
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

// ".larkspan-<process>-", set once at the start.
std::wstring g_temporaryPrefix;
std::string g_temporaryPrefixText;

// A name for a temporary file beside target that does not exist yet.
std::wstring TemporaryName(const std::wstring& target) {
  static std::atomic<unsigned> counter = 0;
  const size_t slash = target.find_last_of(L"\\/:");
  const std::wstring dir = slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
  const std::wstring prefix = g_temporaryPrefix.empty()
                                  ? L".larkspan-" + std::to_wstring(::GetCurrentProcessId()) + L"-"
                                  : g_temporaryPrefix;
  for (;;) {
    std::wstring name = dir + prefix + std::to_wstring(++counter) + L".tmp";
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

void Start(int, char**) {
  g_temporaryPrefix = L".larkspan-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
  g_temporaryPrefixText = Narrow(g_temporaryPrefix);
  ::SetConsoleCtrlHandler(AskToStop, TRUE);
}

void CheckInterrupt() {
  // The status a console program ends with on Ctrl-C.
  if (g_stopAsked) throw Interruption(static_cast<int>(STATUS_CONTROL_C_EXIT));
}

bool StopRequested() { return g_stopAsked != 0; }

char* AllocateBuffer(size_t size) { return new char[size]; }

void FreeBuffer(char* data, size_t) { delete[] data; }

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
  OpenOutput();
  g_output += ToCodePage(g_outputCodePage, Widen(text));
  g_output += kLineEnd;
  if (g_outputIsConsole || g_output.size() >= g_outputLimit) WriteOutput();
}

void WriteBytes(std::string_view bytes) {
  OpenOutput();
  // Reports and diffs go out in large writes; a large piece is written
  // as it is instead of being copied first.
  constexpr size_t kLargeBuffer = size_t{64} << 10;
  if (bytes.size() >= kLargeBuffer) {
    FlushOutput();
    WriteAll(bytes);
    return;
  }
  g_output.append(bytes);
  if (g_outputIsConsole || g_output.size() >= kLargeBuffer) WriteOutput();
}

void WriteErrorLine(std::string_view text) {
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == INVALID_HANDLE_VALUE || error == nullptr) return;
  const UINT codePage = ::GetFileType(error) == FILE_TYPE_CHAR ? ::GetConsoleOutputCP() : ::GetACP();
  std::string line = ToCodePage(codePage, Widen(text));
  line += kLineEnd;
  std::string_view left = line;
  while (!left.empty()) {
    DWORD written = 0;
    if (!::WriteFile(error, left.data(), static_cast<DWORD>(left.size()), &written, nullptr) || written == 0) return;
    left.remove_prefix(written);
  }
}

void GatherOutput() { g_outputLimit = kGatheredOutput; }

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

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The length of the part of a path that no folder can be cut from: "C:\",
// "\\server\share\", "\", or with the long-path prefix in front.
size_t RootLength(std::wstring_view path) {
  size_t at = PrefixLength(path);
  const bool unc = path.starts_with(kUncPrefix) || (at == 0 && path.size() >= 2 && IsSeparator(path[0]) &&
                                                    IsSeparator(path[1]));
  if (unc) {
    if (at == 0) at = 2;
    for (int part = 0; part < 2; ++part) {  // the server, then the share
      const size_t slash = path.find_first_of(L"\\/", at);
      if (slash == std::wstring_view::npos) return path.size();
      at = slash + 1;
    }
    return at;
  }
  if (path.size() >= at + 2 && IsDriveLetter(path[at]) && path[at + 1] == L':')
    return at + (path.size() > at + 2 && IsSeparator(path[at + 2]) ? 3 : 2);
  return path.size() > at && IsSeparator(path[at]) ? at + 1 : at;
}

// The path made absolute by the system, or the path itself when it cannot.
std::wstring AbsolutePath(const std::wstring& path) {
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return path;
  full.resize(length);
  return full;
}

// Opens what path names, a file or a folder, for no more than its
// identity; links are followed unless flags say otherwise.
HANDLE OpenForIdentity(const std::wstring& path, DWORD flags = 0) {
  return ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags,
                       nullptr);
}

// The path the system knows the file open as handle by, links resolved,
// with its long-path prefix; empty when it cannot tell.
std::wstring FinalPath(HANDLE file) {
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    const bool fits = length < final.size();
    final.resize(length);
    if (fits) return final;
  }
}

// A path without its long-path prefix, as a full path reads.
std::wstring WithoutPrefix(const std::wstring& path) {
  if (path.starts_with(kUncPrefix)) return L"\\\\" + path.substr(kUncPrefix.size());
  return path.substr(PrefixLength(path));
}

FileStamp StampOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStamp stamp;
  stamp.Volume = info.dwVolumeSerialNumber;
  stamp.Index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.Size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  stamp.Modified = static_cast<int64_t>((uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                        info.ftLastWriteTime.dwLowDateTime);
  stamp.Mode = info.dwFileAttributes;
  stamp.Links = info.nNumberOfLinks;
  return stamp;
}

}  // namespace

std::string ListText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(bytes);
  return Narrow(FromCodePage(CP_ACP, bytes));
}

std::string ResolvedPath(const std::string& path) {
  std::wstring head = AbsolutePath(Widen(path));
  const size_t root = RootLength(head);
  while (head.size() > root && IsSeparator(head.back())) head.pop_back();
  // The longest part that exists is resolved by the system; the rest is
  // added as it is.
  std::wstring rest;
  for (;;) {
    Handle existing(OpenForIdentity(head));
    const std::wstring final = existing.valid() ? FinalPath(existing.get()) : std::wstring();
    if (!final.empty()) {
      std::wstring resolved = WithoutPrefix(final);
      if (!rest.empty() && !IsSeparator(resolved.back())) resolved += L'\\';
      return Narrow(resolved + rest);
    }
    if (head.size() <= root) break;
    // The last part moves to the rest.
    const size_t cut = head.find_last_of(L"\\/");
    const size_t part = cut == std::wstring::npos || cut + 1 < root ? root : cut + 1;
    rest = rest.empty() ? head.substr(part) : head.substr(part) + L'\\' + rest;
    head.resize(part);
    while (head.size() > root && IsSeparator(head.back())) head.pop_back();
  }
  return Narrow(AbsolutePath(Widen(path)));
}

void CreateFolders(const std::string& path) {
  std::wstring folder = Widen(path);
  const size_t root = RootLength(folder);
  while (folder.size() > root && IsSeparator(folder.back())) folder.pop_back();
  auto isFolder = [](const std::wstring& name) {
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  // The folders that are missing, the deepest first.
  std::vector<std::wstring> missing;
  for (std::wstring at = folder; !at.empty() && at.size() > root && !isFolder(at);) {
    missing.push_back(at);
    const size_t cut = at.find_last_of(L"\\/");
    if (cut == std::wstring::npos || cut < root) break;
    at.resize(cut);
  }
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    if (::CreateDirectoryW(made->c_str(), nullptr)) continue;
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS && isFolder(*made)) continue;  // made meanwhile
    Raise("EInOutError", "Cannot create file \"" + Narrow(AbsolutePath(*made)) + "\". " + SystemText(code));
  }
}

bool IsOwnTemporaryName(std::string_view name) {
  return (!g_temporaryPrefixText.empty() && name.starts_with(g_temporaryPrefixText)) || name.ends_with(kJournalSuffix);
}

bool IsAbsolutePath(std::string_view path) {
  return path.starts_with('\\') || path.starts_with('/') ||
         (path.size() >= 2 && IsDriveLetter(static_cast<wchar_t>(path[0])) && path[1] == ':');
}

EntryKind KindOf(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::None;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
  return attributes & FILE_ATTRIBUTE_DIRECTORY ? EntryKind::Other : EntryKind::File;
}

// Each file is flushed and replaced as it is written: nothing waits.
struct ReplaceBatch::State {};
ReplaceBatch::ReplaceBatch() : state_(std::make_unique<State>()) {}
ReplaceBatch::~ReplaceBatch() = default;
void ReplaceBatch::Complete() {}
bool ReplaceBatch::Holds(uint64_t, uint64_t) const { return false; }
bool ReplaceBatch::Full() const { return false; }

// A file with other names is written in place here without a journal.
std::string StoppedRewriteOf(const std::string&) { return {}; }
void PutBackStoppedRewrite(const std::string&) {}

bool RemoveFolderIfEmpty(const std::string& path) { return ::RemoveDirectoryW(Widen(path).c_str()) != 0; }

void RequireExisting(const std::string& path) {
  const std::wstring wide = Widen(path);
  Handle file(OpenForIdentity(wide));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    Raise("EInOutError", "Cannot open file \"" + Narrow(AbsolutePath(wide)) + "\". " + SystemText(code));
  }
}

bool GetFileStamp(const std::string& path, FileStamp& stamp) {
  Handle file(OpenForIdentity(Widen(path)));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info)) return false;
  stamp = StampOf(info);
  return true;
}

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

namespace {

// --- Readers and writers of one file in this run ------------------------------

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

FileKey KeyOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::optional<FileKey> KeyOf(const std::wstring& path) {
  Handle file(OpenForIdentity(path));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return KeyOf(info);
}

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

void EndReading(const FileKey& key) {
  {
    std::lock_guard lock(g_turnsMutex);
    const auto reader = g_readers.find(key);
    if (reader != g_readers.end() && --reader->second == 0) g_readers.erase(reader);
  }
  g_turnsChanged.notify_all();
}

// Marks files as being written for its lifetime, once the readers that have
// them open are done. A reader waiting for something else for long (a
// share of what may be read ahead) is waited for 5 s at most: the step
// then fails on the file held open, instead of the run waiting forever.
class WritingFiles {
 public:
  explicit WritingFiles(std::vector<FileKey> keys) : keys_(std::move(keys)) {
    std::unique_lock lock(g_turnsMutex);
    for (const FileKey& key : keys_) g_writing.insert(key);
    g_turnsChanged.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::none_of(keys_.begin(), keys_.end(), [](const FileKey& key) { return g_readers.contains(key); });
    });
  }
  ~WritingFiles() {
    std::lock_guard lock(g_turnsMutex);
    for (const FileKey& key : keys_) g_writing.erase(g_writing.find(key));
  }
  WritingFiles(const WritingFiles&) = delete;
  WritingFiles& operator=(const WritingFiles&) = delete;

 private:
  std::vector<FileKey> keys_;
};

}  // namespace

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

std::string_view SourceFile::Read(Buffer& buffer) {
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

namespace {

// Whether a handle open elsewhere keeps path from being written, replaced
// or removed: opening it to remove it is refused as a sharing violation.
bool IsHeldOpen(const std::wstring& path) {
  if (path.empty()) return false;
  Handle removal(::CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !removal.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// Another program may hold a file open when it is to be written, replaced
// or renamed. The step waits, for up to 5 s, until the file is no longer
// held, rather than failing on it: Wine's ReplaceFileW leaves a temporary
// file beside the file each time it fails so.
template <typename Step>
bool WaitingForReaders(const Step& step, const std::wstring& path, const std::wstring& other = {}) {
  constexpr int kTries = 500;  // 10 ms apart
  for (int tried = 1;; ++tried) {
    if (tried < kTries && (IsHeldOpen(path) || IsHeldOpen(other))) {
      ::Sleep(10);
      continue;
    }
    if (step()) return true;
    const DWORD code = ::GetLastError();
    // Failed on its own account, or taken again since the look.
    if (tried >= kTries || (!IsHeldOpen(path) && !IsHeldOpen(other))) {
      ::SetLastError(code);
      return false;
    }
  }
}

HANDLE OpenToWrite(const std::wstring& path) {
  HANDLE file = INVALID_HANDLE_VALUE;
  WaitingForReaders(
      [&] {
        file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return file != INVALID_HANDLE_VALUE;
      },
      path);
  return file;
}

bool Move(const std::wstring& from, const std::wstring& to) {
  return WaitingForReaders([&] { return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING); }, to,
                           from);
}

bool Remove(const std::wstring& path) {
  return WaitingForReaders([&] { return ::DeleteFileW(path.c_str()); }, path);
}

// Removes a file this run made, read-only or not.
void RemoveOwnFile(const std::wstring& path) {
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(path.c_str());
}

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
  if (Move(temporary, backup)) return;
  const DWORD code = ::GetLastError();
  RemoveOwnFile(temporary);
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

// Makes backup a complete copy of source, on disk before it takes that
// name: a backup is seen at its name only whole. Whatever stands there (an
// older backup, a link, one that leads nowhere) is replaced then, never
// followed.
void CopyBackup(const std::wstring& source, const std::wstring& backup) {
  RefuseReadOnly(backup);
  const std::wstring copy = TemporaryName(backup);
  const DWORD code = CopyToNew(source, copy, true);
  if (code != ERROR_SUCCESS) RaiseFileFailure(backup, code, Access::Create);
  MoveOver(copy, backup);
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
  CopyBackup(source, backup);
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

// Writes the pieces it is given to a file. Between pieces a stop that was
// asked for is obeyed when mayStop.
class HandleSink : public ContentSink {
 public:
  HandleSink(HANDLE file, bool mayStop) : file_(file), mayStop_(mayStop) {}
  void Write(std::string_view bytes) override {
    if (!WriteFully(file_, bytes, mayStop_)) Raise("EWriteError", "Stream write error");
  }

 private:
  HANDLE file_;
  bool mayStop_;
};

bool IsSameFile(const BY_HANDLE_FILE_INFORMATION& one, const BY_HANDLE_FILE_INFORMATION& other) {
  return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber && one.nFileIndexHigh == other.nFileIndexHigh &&
         one.nFileIndexLow == other.nFileIndexLow;
}

// Whether the name path itself (a symbolic link there is no second name)
// is one of the file's.
bool IsSameFile(const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& file) {
  Handle other(OpenForIdentity(path, FILE_FLAG_OPEN_REPARSE_POINT));
  BY_HANDLE_FILE_INFORMATION info;
  return other.valid() && ::GetFileInformationByHandle(other.get(), &info) && IsSameFile(info, file);
}

// The file that a rewrite of name, open as file, must replace. Where name is
// a symbolic link (or another reparse point, or a chain of them) that is the
// file the link ends at, so that the link stays a link and its target gets
// the new content; otherwise, or when the system cannot tell, name itself.
std::wstring LinkTarget(HANDLE file, const std::wstring& name) {
  const std::wstring final = FinalPath(file);
  if (final.empty()) return name;
  const std::wstring plain = WithoutPrefix(final);
  const std::wstring full = WithoutPrefix(FullPath(name));
  const bool same = ::CompareStringOrdinal(plain.data(), static_cast<int>(plain.size()), full.data(),
                                           static_cast<int>(full.size()), TRUE) == CSTR_EQUAL;
  return same ? name : final;
}

// Writes what contents makes over the file target in place, and cuts it to
// that length. Finished before a stop is obeyed: the file is never left
// half written by a request to stop.
void WriteInPlace(const std::wstring& target, const std::wstring& shownPath, const ContentWriter& contents) {
  Handle file(OpenToWrite(target));
  if (!file.valid()) RaiseFileFailure(shownPath, ::GetLastError(), Access::Create);
  HandleSink sink(file.get(), false);
  contents(sink);
  if (!::SetEndOfFile(file.get()) || !file.Close()) Raise("EWriteError", "Stream write error");
}

}  // namespace

void SourceFile::Rewrite(const ContentWriter& contents, const std::string& backupPath, ReplaceBatch*) {
  const std::wstring& path = state_->path;
  const bool keepBackup = !backupPath.empty();
  const std::wstring givenBackup = Widen(backupPath);
  if (keepBackup) CheckPathText(givenBackup);
  CheckPathText(path);
  // The calls below get full paths: Wine's ReplaceFileW takes the text
  // before the last backslash of a relative name for its folder, and fails
  // on "a.php", "./a.php" or "sub/b.php".
  const std::wstring backup = keepBackup ? AbsolutePath(givenBackup) : givenBackup;
  const BY_HANDLE_FILE_INFORMATION info = state_->info;
  // A link is written through: its target is replaced, its backup stands
  // beside the link's own name.
  const std::wstring target = AbsolutePath(LinkTarget(state_->file, path));
  // Linking, copying and replacing open the file themselves.
  state_->Close();
  const WritingFiles writing({KeyOf(info)});
  // An interrupted run may have left the backup linked to the file already:
  // that name is no other user of the file, and is the backup wanted. A
  // symbolic link there is no second name of the file.
  const bool backedUp = keepBackup && info.nNumberOfLinks > 1 && IsSameFile(backup, info);
  const DWORD links = info.nNumberOfLinks - (backedUp ? 1 : 0);
  CheckInterrupt();

  if (links > 1) {
    // Every name of the file must see the new content: it is written in
    // place, once a copy of the old one is on disk. Without a backup the
    // copy is a temporary one, removed once the file is whole.
    const std::wstring copy = keepBackup ? backup : TemporaryName(target);
    CopyBackup(target, copy);
    CheckInterrupt();
    WriteInPlace(target, path, contents);
    if (!keepBackup) RemoveOwnFile(copy);
    return;
  }

  // The old bytes stay where they are, under the backup's name.
  if (keepBackup && !backedUp) LinkBackup(target, backup);
  const std::wstring temporary = TemporaryName(target);
  {
    Handle file(::CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) RaiseFileFailure(path, ::GetLastError(), Access::Create);
    try {
      HandleSink sink(file.get(), true);
      contents(sink);
      CheckInterrupt();
      // Without a backup the old text has no other name: the new one must
      // be on disk before it takes the script's.
      if ((!keepBackup && !::FlushFileBuffers(file.get())) || !file.Close()) Raise("EWriteError", "Stream write error");
    } catch (...) {
      if (file.valid()) file.Close();
      ::DeleteFileW(temporary.c_str());
      throw;
    }
  }
  // ReplaceFileW keeps the attributes and security of the file it replaces.
  const bool replaced = WaitingForReaders(
      [&] {
        return ::ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                              nullptr);
      },
      target);
  if (!replaced) {
    const DWORD code = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    RaiseFileFailure(path, code, Access::Create);
  }
}

void RestoreBackup(const std::string& path, const std::string& backupPath) {
  const std::wstring wide = Widen(path);
  CheckPathText(wide);
  CheckPathText(Widen(backupPath));
  // Full paths for the calls, as a rewrite gives them.
  const std::wstring backup = AbsolutePath(Widen(backupPath));
  BY_HANDLE_FILE_INFORMATION current;
  std::wstring target;
  {
    Handle file(OpenForIdentity(wide));
    if (!file.valid() || !::GetFileInformationByHandle(file.get(), &current))
      RaiseFileFailure(wide, ::GetLastError(), Access::Create);
    // A link is written through, as a rewrite writes it.
    target = AbsolutePath(LinkTarget(file.get(), wide));
  }
  // Only what a run made is put back: a link at the backup's name could
  // lead anywhere.
  const DWORD attributes = ::GetFileAttributesW(backup.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) RaiseFileFailure(backup, ::GetLastError(), Access::Open);
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
    Raise("EInOutError", "Cannot open file \"" + Narrow(FullPath(backup)) + "\". Not a regular file");
  BY_HANDLE_FILE_INFORMATION kept;
  {
    Handle file(OpenForIdentity(backup, FILE_FLAG_OPEN_REPARSE_POINT));
    if (!file.valid() || !::GetFileInformationByHandle(file.get(), &kept))
      RaiseFileFailure(backup, ::GetLastError(), Access::Open);
  }
  const WritingFiles writing({KeyOf(current), KeyOf(kept)});
  CheckInterrupt();
  if (IsSameFile(current, kept)) {
    // The backup is the file under a second name, a hard link: removing
    // that name leaves the file as it is.
    if (!Remove(backup))
      RaiseFileFailure(backup, ::GetLastError(), Access::Create);
    return;
  }

  if (current.nNumberOfLinks > 1) {
    // Every name of the file must see the old content again.
    Handle from(::CreateFileW(backup.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!from.valid()) RaiseFileFailure(backup, ::GetLastError(), Access::Open);
    Handle to(OpenToWrite(target));
    if (!to.valid()) RaiseFileFailure(wide, ::GetLastError(), Access::Create);
    std::string chunk(size_t{1} << 20, '\0');
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(from.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr))
        Raise("EReadError", "Stream read error");
      if (got == 0) break;
      if (!WriteFully(to.get(), std::string_view(chunk.data(), got), false)) Raise("EWriteError", "Stream write error");
    }
    if (!::SetEndOfFile(to.get()) || !::FlushFileBuffers(to.get()) || !to.Close())
      Raise("EWriteError", "Stream write error");
    from.Close();
    Remove(backup);
    return;
  }

  if (Move(backup, target)) return;
  const DWORD code = ::GetLastError();
  if (code != ERROR_NOT_SAME_DEVICE) RaiseFileFailure(wide, code, Access::Create);
  // On another volume: a whole copy beside the file, with the backup's
  // attributes and times, takes its place; then the backup goes.
  const std::wstring copy = TemporaryName(target);
  if (!::CopyFileW(backup.c_str(), copy.c_str(), TRUE)) {
    const DWORD copyCode = ::GetLastError();
    RemoveOwnFile(copy);
    RaiseFileFailure(wide, copyCode, Access::Create);
  }
  if (!Move(copy, target)) {
    const DWORD moveCode = ::GetLastError();
    RemoveOwnFile(copy);
    RaiseFileFailure(wide, moveCode, Access::Create);
  }
  Remove(backup);
}

}  // namespace platform
