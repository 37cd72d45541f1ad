// Folders and links as the walk meets them on Windows. A reparse point (a
// symbolic link or a junction) is followed only as LinkRefusal allows, with
// the owners read from the security descriptors of the link and of what it
// leads to.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/platform.h"
#include "platform/win32_text.h"

namespace platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// The owner of what is open as file, copied; empty when it cannot be read.
std::vector<BYTE> OwnerOf(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
    return {};
  std::unique_ptr<void, LocalFreer> held(descriptor);
  if (!owner || !::IsValidSid(owner)) return {};
  const auto* bytes = static_cast<const BYTE*>(owner);
  return std::vector<BYTE>(bytes, bytes + ::GetLengthSid(owner));
}

std::string SidText(const std::vector<BYTE>& sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(const_cast<BYTE*>(sid.data()), &text)) return "?";
  std::unique_ptr<void, LocalFreer> held(text);
  return Narrow(text);
}

bool SameSid(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
  return !a.empty() && a == b;
}

// The user running, and the owner it gives what it makes (for an
// administrator often the Administrators group): both count as the user's.
const std::vector<std::vector<BYTE>>& RunningUser() {
  static const std::vector<std::vector<BYTE>> sids = [] {
    std::vector<std::vector<BYTE>> found;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return found;
    UniqueHandle held(token);
    for (TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
      DWORD size = 0;
      ::GetTokenInformation(token, kind, nullptr, 0, &size);
      std::vector<BYTE> buffer(size);
      if (size == 0 || !::GetTokenInformation(token, kind, buffer.data(), size, &size)) continue;
      // TOKEN_USER and TOKEN_OWNER both begin with the SID's address.
      PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                   : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
      if (sid && ::IsValidSid(sid)) {
        const auto* bytes = static_cast<const BYTE*>(sid);
        found.emplace_back(bytes, bytes + ::GetLengthSid(sid));
      }
    }
    return found;
  }();
  return sids;
}

HANDLE OpenForOwner(const std::wstring& path, DWORD flags) {
  return ::CreateFileW(path.c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

std::wstring WithoutTrailingSeparators(std::wstring path) {
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/') && path[path.size() - 2] != L':')
    path.pop_back();
  return path;
}

}  // namespace

std::string LinkRefusal(const std::string& path) {
  const std::wstring wide = WithoutTrailingSeparators(Widen(path));
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return {};
  UniqueHandle target(OpenForOwner(wide, 0));
  if (target.get() == INVALID_HANDLE_VALUE) return {};  // it leads nowhere
  UniqueHandle link(OpenForOwner(wide, FILE_FLAG_OPEN_REPARSE_POINT));
  const std::vector<BYTE> linkOwner = link.get() == INVALID_HANDLE_VALUE ? std::vector<BYTE>() : OwnerOf(link.get());
  const std::vector<BYTE> targetOwner = OwnerOf(target.get());
  if (SameSid(linkOwner, targetOwner)) return {};
  for (const std::vector<BYTE>& user : RunningUser())
    if (SameSid(linkOwner, user)) return {};
  // Where owners cannot be read at all (a file system without them), there
  // is nobody to tell apart.
  if (linkOwner.empty() && targetOwner.empty()) return {};
  BY_HANDLE_FILE_INFORMATION info;
  const bool folder = ::GetFileInformationByHandle(target.get(), &info) &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  return "not followed: a link owned by " + (linkOwner.empty() ? std::string("?") : SidText(linkOwner)) + " to a " +
         (folder ? "folder" : "file") + " of " + (targetOwner.empty() ? std::string("?") : SidText(targetOwner));
}

// --- Folders ---------------------------------------------------------------

// The system offers no opening of a name relative to an open folder: a
// folder is checked by its path when the walk enters it.
struct Folder::State {
  std::string dirPath;
  FileId id;
  bool open = false;
  std::string notFollowed;
  std::string failure;

  void Open(const std::string& path) {
    dirPath = path;
    notFollowed = LinkRefusal(path);
    open = notFollowed.empty() && GetDirectoryId(path, id);
    if (!open && notFollowed.empty()) failure = SystemText(::GetLastError());
  }
};

Folder::Folder(const std::string& dirPath) : state_(std::make_unique<State>()) { state_->Open(dirPath); }

Folder::Folder(const Folder&, const std::string&, const std::string& dirPath) : state_(std::make_unique<State>()) {
  state_->Open(dirPath);
}

Folder::~Folder() = default;

bool Folder::IsOpen() const { return state_->open; }

const std::string& Folder::NotFollowed() const { return state_->notFollowed; }

const std::string& Folder::Failure() const { return state_->failure; }

FileId Folder::Id() const { return state_->id; }

// Nothing is held open.
bool Folder::Suspend(const Folder&) { return false; }

bool Folder::Resume(const Folder&) { return true; }

// --- Listing ---------------------------------------------------------------

struct DirSearch::State {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data;
  bool pending = false;  // data holds an entry not handed out yet
  std::string dirPath;
  std::string failure;
};

DirSearch::DirSearch(const Folder& folder) : state_(std::make_unique<State>()) {
  const std::string& dirPath = folder.state_->dirPath;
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
  const bool reparse = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  entry.IsDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) && (!reparse || IsDirectory(state_->dirPath + entry.Name));
  entry.NotFollowed = reparse ? LinkRefusal(state_->dirPath + entry.Name) : std::string();
  return true;
}

}  // namespace platform
