// Paths on Windows: their text, resolving them, folders, what a path
// names, and file stamps.

#include <windows.h>

#include <algorithm>

#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace platform {

// Answers questions about paths, from their text alone up to what the file system says they name.
// Narrow paths are widened before a system call, and the text that goes back is narrowed again.
// Checking comes in two stages: CheckPathText looks at the text before an open, and
// RaiseFileFailure asks the file system only once an open has failed. RootLength marks where
// ResolvedPath and CreateFolders must stop cutting folders off a path. The state kept between
// calls is the last folder PlaceOf resolved, one per thread.
const char kSeparator = '\\';

namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kUncPrefix = L"\\\\?\\UNC\\";

// The UNC prefix also starts with the plain one, so it is tested first: "\\?\UNC\server" gives 8,
// where the other order would give 4 and leave "UNC" looking like a folder.
size_t PrefixLength(std::wstring_view path) {
  if (path.starts_with(kUncPrefix)) return kUncPrefix.size();
  if (path.starts_with(kLongPrefix)) return kLongPrefix.size();
  return 0;
}

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool CanOpen(const std::wstring& path, DWORD access, DWORD flags) {
  Handle file(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, flags, nullptr));
  // A sharing violation means the target exists and somebody holds it open, so it counts as
  // openable.
  return file.valid() || ::GetLastError() == ERROR_SHARING_VIOLATION;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The length of the part of a path that no folder can be cut from: "C:\",
// "\\server\share\", "\", or with the long-path prefix in front.
size_t RootLength(std::wstring_view path) {
  size_t at = PrefixLength(path);
  // "\\?\C:\dir" also begins with two separators, but its prefix length is 4, not 0, which keeps
  // it out of the UNC case.
  const bool unc = path.starts_with(kUncPrefix) || (at == 0 && path.size() >= 2 && IsSeparator(path[0]) &&
                                                    IsSeparator(path[1]));
  if (unc) {
    if (at == 0) at = 2;
    for (int part = 0; part < 2; ++part) {  // the server, then the share
      const size_t slash = path.find_first_of(L"\\/", at);
      // With no separator after the server or the share there is no folder to cut, so the whole
      // path is root. "\\server\share\dir" gets past both and returns 15.
      if (slash == std::wstring_view::npos) return path.size();
      at = slash + 1;
    }
    return at;
  }
  // "C:\dir" gives 3 and "\\?\C:\dir" gives 7, but "C:dir" gives 2, as no separator belongs to its
  // root.
  if (path.size() >= at + 2 && IsDriveLetter(path[at]) && path[at + 1] == L':')
    return at + (path.size() > at + 2 && IsSeparator(path[at + 2]) ? 3 : 2);
  return path.size() > at && IsSeparator(path[at]) ? at + 1 : at;
}

}  // namespace

// The checks that need no file system, in the order they are made.
void CheckPathText(std::wstring_view path) {
  // MAX_PATH counts the terminating null, so 259 characters is the longest path accepted without
  // the prefix.
  if (path.size() >= MAX_PATH && !path.starts_with(kLongPrefix))
    Raise("EPathTooLongException", "The specified path is too long");
  const size_t prefix = PrefixLength(path);
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != L':') continue;
    // The one colon allowed follows a drive letter: index 1 in "C:\a", index 5 in "\\?\C:\a". A
    // stream name such as "a.txt:b" is refused.
    const bool driveColon = i == prefix + 1 && IsDriveLetter(path[prefix]);
    if (!driveColon) Raise("ENotSupportedException", "The path format is not supported");
  }
  // True for an empty path as well, which is refused here along with blank ones.
  if (std::all_of(path.begin(), path.end(), [](wchar_t c) { return c <= L' '; }))
    Raise("EArgumentException", "Invalid characters in path");
  for (wchar_t c : path.substr(prefix))
    if (c < 0x20 || c == L'"' || c == L'<' || c == L'>' || c == L'|')
      Raise("EArgumentException", "Invalid characters in path");
}

std::wstring FullPath(const std::wstring& path) {
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  // The first call returns the size with the terminating null, the second the length without it. A
  // length that is not below needed means the result did not fit after all, for instance because
  // the current folder changed between the calls.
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

// After a failed open: the checks that need the file system, then the
// open's own error.
[[noreturn]] void RaiseFileFailure(const std::wstring& path, DWORD code, Access access) {
  // The open's error arrives as a parameter because the system calls made from here on can
  // overwrite the last error.
  const std::wstring full = FullPath(path);
  const size_t slash = full.find_last_of(L'\\');
  if (slash != std::wstring::npos && slash > 0) {
    // The trailing backslash stays: for "C:\a.txt" the folder asked about must be "C:\", since
    // "C:" means the current folder of that drive.
    std::wstring dir = full.substr(0, slash + 1);
    const DWORD attributes = ::GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      Raise("EDirectoryNotFoundException", "The specified path was not found");
  }
  // Only for opening, as a file about to be created may well be missing. A folder under that name
  // is reported as not found too.
  if (access == Access::Open) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
      Raise("EFileNotFoundException", "The specified file was not found");
  }
  // A full or write-protected disk stops every file alike.
  throw Error("EInOutError",
              std::string(access == Access::Open ? "Cannot open file \"" : "Cannot create file \"") + Narrow(full) +
                  "\". " + SystemText(code),
              code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == ERROR_WRITE_PROTECT);
}

uint32_t RunningUserId() { return 0; }

// The path made absolute by the system, or the path itself when it cannot.
std::wstring AbsolutePath(const std::wstring& path) {
  // Failure returns the path unchanged instead of raising as FullPath does, so this can be used
  // while the message of another failure is put together.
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
HANDLE OpenForIdentity(const std::wstring& path, DWORD flags) {
  // Asking for no access rights lets the open succeed on a file others hold without sharing.
  // Folders open only with FILE_FLAG_BACKUP_SEMANTICS. The caller owns the handle.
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
    // When the buffer is too small, the length returned includes the terminating null. A path of
    // 300 characters returns 301, the buffer grows to that, and the next pass returns 300, which
    // fits.
    const bool fits = length < final.size();
    final.resize(length);
    if (fits) return final;
  }
}

// A path without its long-path prefix, as a full path reads.
std::wstring WithoutPrefix(const std::wstring& path) {
  // "\\?\UNC\server\share" becomes "\\server\share": the two leading backslashes are part of the
  // prefix and have to be put back.
  if (path.starts_with(kUncPrefix)) return L"\\\\" + path.substr(kUncPrefix.size());
  return path.substr(PrefixLength(path));
}

FileStamp StampOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStamp stamp;
  stamp.Volume = info.dwVolumeSerialNumber;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // Volume and index are the same pair that KeyOf uses to tell files apart.
  stamp.Index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.Size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  stamp.Modified = static_cast<int64_t>((uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                        info.ftLastWriteTime.dwLowDateTime);
  stamp.Mode = info.dwFileAttributes;
  stamp.Links = info.nNumberOfLinks;
  return stamp;
}

bool IsFile(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // The attributes describe the link, not its target, so the target is opened to see whether it is
  // there. Without backup semantics a folder does not open, so only a file passes.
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
  // A backslash or colon found last means the dot, if there is one, belongs to a folder: "a.b\c"
  // has no extension, "a\x.tar.gz" has ".gz". The result points into the caller's text.
  const size_t stop = path.find_last_of(".\\:");
  if (stop == std::string_view::npos || path[stop] != '.') return {};
  return path.substr(stop);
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

std::string ListText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  // Plain ASCII needs no conversion. Other bytes without the mark are read in the system's ANSI
  // code page, even if they are UTF-8. The cast matters because a signed char of 0x80 or more is
  // negative and would pass the test.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(bytes);
  return Narrow(FromCodePage(CP_ACP, bytes));
}

// Only the folder is resolved. The last name is added as written, so a link there keeps its own
// name.
std::string PlaceOf(const std::string& path) {
  const size_t end = path.find_last_of("/\\");
  const std::string folder = end == std::string::npos ? "." : path.substr(0, end + 1);
  // Scripts come a folder at a time: its resolution is kept for the next.
  thread_local std::string lastFolder;
  thread_local std::string lastPlace;
  // folder is never empty, so a thread's first call always resolves. lastFolder is set last: if
  // resolving throws, the old pair still belongs together.
  if (folder != lastFolder) {
    lastPlace = ResolvedPath(folder);
    if (lastPlace.empty() || (lastPlace.back() != '\\' && lastPlace.back() != '/')) lastPlace += '\\';
    lastFolder = folder;
  }
  return lastPlace + path.substr(end == std::string::npos ? 0 : end + 1);
}

std::string ResolvedPath(const std::string& path) {
  std::wstring head = AbsolutePath(Widen(path));
  const size_t root = RootLength(head);
  while (head.size() > root && IsSeparator(head.back())) head.pop_back();
  // The longest part that exists is resolved by the system; the rest is
  // added as it is.
  std::wstring rest;
  // Say C:\link leads to D:\real and "C:\link\new\a.txt" does not exist yet. "a.txt" and then
  // "new" move to rest, C:\link opens as D:\real, and the result is "D:\real\new\a.txt".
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
    // The cut never reaches into the root, and head gets shorter with each pass, so the loop ends
    // at the root at the latest.
    const size_t part = cut == std::wstring::npos || cut + 1 < root ? root : cut + 1;
    rest = rest.empty() ? head.substr(part) : head.substr(part) + L'\\' + rest;
    head.resize(part);
    while (head.size() > root && IsSeparator(head.back())) head.pop_back();
  }
  // Not even the root could be resolved, so the absolute path is returned with its links as they
  // are.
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
    // A separator inside the root means the parent is the root itself, which is not created: for
    // "C:\a" the cut is 2 and the root 3.
    if (cut == std::wstring::npos || cut < root) break;
    at.resize(cut);
  }
  // Parents come before children. When one fails, the folders already made stay.
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    if (::CreateDirectoryW(made->c_str(), nullptr)) continue;
    const DWORD code = ::GetLastError();
    // A file of the same name gives this error code too, hence the second look at what is there.
    if (code == ERROR_ALREADY_EXISTS && isFolder(*made)) continue;  // made meanwhile
    Raise("EInOutError", "Cannot create file \"" + Narrow(AbsolutePath(*made)) + "\". " + SystemText(code));
  }
}

bool IsAbsolutePath(std::string_view path) {
  return path.starts_with('\\') || path.starts_with('/') ||
         (path.size() >= 2 && IsDriveLetter(static_cast<wchar_t>(path[0])) && path[1] == ':');
}

EntryKind KindOf(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::None;
  // Tested before the folder attribute, so a link to a folder is a Link and not Other.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
  return attributes & FILE_ATTRIBUTE_DIRECTORY ? EntryKind::Other : EntryKind::File;
}

// The system refuses to remove a folder that still has entries, so no separate check is needed
// that could be outdated by the time of removal.
bool RemoveFolderIfEmpty(const std::string& path) { return ::RemoveDirectoryW(Widen(path).c_str()) != 0; }

void RequireExisting(const std::string& path) {
  const std::wstring wide = Widen(path);
  Handle file(OpenForIdentity(wide));
  if (!file.valid()) {
    // Read before the message is built, as AbsolutePath makes system calls that can replace the
    // last error.
    const DWORD code = ::GetLastError();
    Raise("EInOutError", "Cannot open file \"" + Narrow(AbsolutePath(wide)) + "\". " + SystemText(code));
  }
}

// Links are followed, so the stamp is the target's. On failure stamp is left untouched.
bool GetFileStamp(const std::string& path, FileStamp& stamp) {
  Handle file(OpenForIdentity(Widen(path)));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info)) return false;
  stamp = StampOf(info);
  return true;
}

}  // namespace platform
