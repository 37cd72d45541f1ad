// The system's file system on Windows. The calls a rewrite needs
// (CreateHardLinkW, ReplaceFileW, CopyFileW, MoveFileExW) take paths, not a
// folder's handle: a place here is a folder's full path and a name. What
// Windows cannot do (exchange two names, leases, a journal, batches, marks)
// its Abilities say; a file open elsewhere is waited for, and the run's own
// readers and writers of a file take turns.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>

#include "platform/file_system.h"
#include "platform/platform.h"
#include "platform/system_directory.h"
#include "platform/win32_internal.h"

namespace platform {

// ".larkspan-<process>-", set once at the start.
std::wstring g_temporaryPrefix;
std::string g_temporaryPrefixText;

bool IsOwnTemporaryName(std::string_view name) {
  return (!g_temporaryPrefixText.empty() && name.starts_with(g_temporaryPrefixText)) || name.ends_with(kJournalSuffix);
}

// No marks are kept here: a backup is told by its place, bytes and
// attributes alone.
BackupMark SourceFile::Mark() const { return {}; }

namespace {

// The failure of the last step that failed on this thread.
thread_local DWORD t_failure = ERROR_SUCCESS;

bool Failed() {
  t_failure = ::GetLastError();
  if (t_failure == ERROR_SUCCESS) t_failure = ERROR_GEN_FAILURE;
  return false;
}

// A folder held by its full path.
struct HeldPath final : HeldFolder {
  explicit HeldPath(std::wstring path) : Path(std::move(path)) {}
  std::wstring Path;
};

// The full path of the name at place.
std::wstring PathOf(const Place& place) {
  const std::wstring& folder = static_cast<const HeldPath&>(*place.Folder).Path;
  const std::wstring name = Widen(place.Name);
  if (folder.empty()) return name;
  return folder.back() == L'\\' || folder.back() == L'/' ? folder + name : folder + L'\\' + name;
}

// The place a full path names: its folder and its last name.
Place PlaceAt(const std::wstring& full, const std::string& shown) {
  const size_t slash = full.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return Place{std::make_shared<HeldPath>(L""), Narrow(full), shown};
  // A folder that is a drive's root keeps its separator.
  const std::wstring folder = slash > 0 && full[slash - 1] == L':' ? full.substr(0, slash + 1) : full.substr(0, slash);
  return Place{std::make_shared<HeldPath>(folder), Narrow(full.substr(slash + 1)), shown};
}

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

HANDLE OpenToWriteWaiting(const std::wstring& path) {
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

// Writes all of bytes to file.
bool WriteFully(HANDLE file, std::string_view bytes) {
  constexpr size_t kChunk = size_t{4} << 20;
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min(bytes.size(), kChunk));
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    if (written == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

bool InfoOf(const std::wstring& path, DWORD flags, BY_HANDLE_FILE_INFORMATION& info) {
  Handle file(OpenForIdentity(path, flags));
  return file.valid() && ::GetFileInformationByHandle(file.get(), &info);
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

int64_t TimeOf(const FILETIME& time) {
  return static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

FILETIME FileTimeOf(int64_t time) {
  const auto bits = static_cast<uint64_t>(time);
  return FILETIME{static_cast<DWORD>(bits & 0xFFFFFFFF), static_cast<DWORD>(bits >> 32)};
}

// A lease that holds nothing: Windows has none.
class NoLease final : public ReadLease {
 public:
  bool Busy() const override { return false; }
  bool Broken() const override { return false; }
  void Release() override {}
};

// The run's own writers of files, while they write them.
class Turn final : public WritingTurn {
 public:
  explicit Turn(std::vector<FileKey> keys) : writing_(std::move(keys)) {}

 private:
  WritingFiles writing_;
};

}  // namespace

// A file open for reading, as a SourceFile holds it.
class SystemFile final : public OpenFile {
 public:
  SystemFile(std::unique_ptr<SourceFile> file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  // A file opened at place, outside the turns of the run's readers: the
  // run's writer of it opened it.
  SystemFile(const Place& place, HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info)
      : file_(new SourceFile()), path_(place.Shown) {
    file_->state_ = std::make_unique<SourceFile::State>();
    State().path = PathOf(place);
    State().file = handle;
    State().info = info;
    content_ = PathOf(place);
  }

  const std::string& Path() const override { return path_; }
  FileStamp Stamp() const override { return StampOf(file_->state_->info); }
  FileTimes Times() const override {
    return {TimeOf(file_->state_->info.ftLastAccessTime), TimeOf(file_->state_->info.ftLastWriteTime)};
  }
  std::string_view Read(Buffer& buffer, bool) override { return file_->Read(buffer, false); }
  std::string_view Read(std::string& buffer) override { return file_->Read(buffer); }
  void Suspend() override { file_->Suspend(); }
  bool Resume() override { return file_->Resume(); }
  void Close() override { State().Close(); }
  Place Entry() const override { return PlaceAt(AbsolutePath(file_->state_->path), path_); }
  Place Content() override {
    // The calls get full paths: Wine's ReplaceFileW takes the text before
    // the last backslash of a relative name for its folder.
    if (content_.empty()) {
      if (State().file == INVALID_HANDLE_VALUE) return Entry();
      content_ = AbsolutePath(LinkTarget(State().file, State().path));
    }
    return PlaceAt(content_, content_ == AbsolutePath(State().path) ? path_ : Narrow(content_));
  }
  bool StampNow(FileStamp& stamp) override {
    BY_HANDLE_FILE_INFORMATION info;
    const bool open = State().file != INVALID_HANDLE_VALUE;
    if (open ? !::GetFileInformationByHandle(State().file, &info) : !InfoOf(PathOf(Content()), 0, info))
      return Failed();
    stamp = StampOf(info);
    return true;
  }
  BackupMark Mark() override { return {}; }
  MarkResult PutMark(const std::string&) override { return MarkResult::Unsupported; }
  void TakeMarkOff() override {}
  LinkResult LinkAs(const Place& content, const Place& at, const std::string& shownPath) override {
    const std::wstring source = PathOf(content);
    const std::wstring backup = PathOf(at);
    RefuseReadOnly(backup);
    if (::CreateHardLinkW(backup.c_str(), source.c_str(), nullptr)) return LinkResult::Linked;
    DWORD code = ::GetLastError();
    if (IsTaken(code)) {
      // Whatever stands there is replaced only once a link to the file
      // stands beside it, never followed.
      const std::wstring link = TemporaryName(backup);
      if (::CreateHardLinkW(link.c_str(), source.c_str(), nullptr)) {
        if (!Move(link, backup)) {
          code = ::GetLastError();
          ::DeleteFileW(link.c_str());
          RaiseFileFailure(Widen(shownPath), code, Access::Create);
        }
        // Wine takes a symbolic link at backup that leads to source for
        // source itself, and reports the move done with nothing moved; a
        // copy, another file, does replace that link.
        if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) return LinkResult::Linked;
        ::DeleteFileW(link.c_str());
        return LinkResult::CannotLink;
      }
      code = ::GetLastError();
    }
    if (CannotLink(code)) return LinkResult::CannotLink;
    RaiseFileFailure(Widen(shownPath), code, Access::Create);
  }
  std::unique_ptr<ReadLease> TakeLease() override { return std::make_unique<NoLease>(); }

 private:
  SourceFile::State& State() { return *file_->state_; }
  std::unique_ptr<SourceFile> file_;
  std::string path_;
  std::wstring content_;  // full, once asked for
};

namespace {

// A file open for writing at a place.
class SystemWriter final : public Writer {
 public:
  SystemWriter(const Place& at, HANDLE file, const BY_HANDLE_FILE_INFORMATION& made)
      : at_(at), file_(file), made_(StampOf(made)) {}
  const Place& At() const override { return at_; }
  const FileStamp& Made() const override { return made_; }
  bool Write(std::string_view bytes) override { return WriteFully(file_.get(), bytes) || Failed(); }
  // A write at an offset moves a synchronous handle's own offset too: the
  // file system does not have Threads, so nothing writes beside it.
  bool WriteAt(uint64_t offset, std::string_view bytes) override {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    LARGE_INTEGER was = {};
    LARGE_INTEGER none = {};
    if (!::SetFilePointerEx(file_.get(), none, &was, FILE_CURRENT) ||
        !::SetFilePointerEx(file_.get(), at, nullptr, FILE_BEGIN))
      return Failed();
    if (!WriteFully(file_.get(), bytes)) return Failed();
    return ::SetFilePointerEx(file_.get(), was, nullptr, FILE_BEGIN) || Failed();
  }
  bool Rewind() override {
    LARGE_INTEGER start = {};
    return ::SetFilePointerEx(file_.get(), start, nullptr, FILE_BEGIN) || Failed();
  }
  bool Truncate(uint64_t size) override {
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    return (::SetFilePointerEx(file_.get(), end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file_.get())) || Failed();
  }
  bool Reserve(uint64_t) override { return true; }
  bool Flush() override { return ::FlushFileBuffers(file_.get()) || Failed(); }
  bool Close() override {
    if (!file_.valid()) {
      ::SetLastError(ERROR_INVALID_HANDLE);
      return Failed();
    }
    return file_.Close() || Failed();
  }
  bool SetTimes(const FileTimes& times) override {
    const FILETIME accessed = FileTimeOf(times.Accessed);
    const FILETIME modified = FileTimeOf(times.Modified);
    return ::SetFileTime(file_.get(), nullptr, &accessed, &modified) || Failed();
  }
  bool StampNow(FileStamp& stamp) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file_.get(), &info)) return Failed();
    stamp = StampOf(info);
    return true;
  }
  MarkResult PutMark(const std::string&) override { return MarkResult::Unsupported; }
  // ReplaceFileW keeps the attributes and security of the file it replaces.
  void TakeAttributesOf(OpenFile&) override {}
  void TryWriteLease() override {}

 private:
  Place at_;
  Handle file_;
  FileStamp made_;
};

std::unique_ptr<Writer> WriterAt(const Place& place, Handle& file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    Failed();
    return nullptr;
  }
  return std::make_unique<SystemWriter>(place, file.Release(), info);
}

// The place of a new file's full path, beside place.
Place Beside(const Place& place, const std::wstring& full) {
  const std::string name = Narrow(full.substr(full.find_last_of(L"\\/:") + 1));
  const size_t slash = place.Shown.find_last_of("\\/");
  return Place{place.Folder, name, (slash == std::string::npos ? std::string() : place.Shown.substr(0, slash + 1)) + name};
}

}  // namespace

Abilities SystemFileSystem::Can() const {
  Abilities can;
  can.ReadersBlockWriters = true;
  return can;
}

uint32_t SystemFileSystem::User() const { return 0; }
uint32_t SystemFileSystem::Group() const { return 0; }
int SystemFileSystem::LastFailure() const { return static_cast<int>(t_failure); }

Error SystemFileSystem::FailureOf(const std::string& shownPath, Access access, int failure) {
  try {
    RaiseFileFailure(Widen(shownPath), failure ? static_cast<DWORD>(failure) : ERROR_GEN_FAILURE, access);
  } catch (const Error& error) {
    return error;
  }
}

void SystemFileSystem::CheckPath(const std::string& path) { CheckPathText(Widen(path)); }
bool SystemFileSystem::Stamp(const std::string& path, FileStamp& stamp) { return GetFileStamp(path, stamp); }
EntryKind SystemFileSystem::KindOf(const std::string& path) { return platform::KindOf(path); }
bool SystemFileSystem::IsDirectory(const std::string& path) { return platform::IsDirectory(path); }
std::string SystemFileSystem::LinkRefusal(const std::string& path) { return platform::LinkRefusal(path); }
bool SystemFileSystem::DirectoryId(const std::string& path, FileId& id) { return GetDirectoryId(path, id); }
std::string SystemFileSystem::ResolvedPath(const std::string& path) { return platform::ResolvedPath(path); }
std::string SystemFileSystem::PlaceOf(const std::string& path) { return platform::PlaceOf(path); }
std::string SystemFileSystem::AbsolutePath(const std::string& path) {
  return Narrow(FullPath(Widen(path)));
}
void SystemFileSystem::RequireExisting(const std::string& path) { platform::RequireExisting(path); }
void SystemFileSystem::CreateFolders(const std::string& path) { platform::CreateFolders(path); }
bool SystemFileSystem::RemoveFolderIfEmpty(const std::string& path) { return platform::RemoveFolderIfEmpty(path); }
bool SystemFileSystem::IsOwnTemporaryName(std::string_view name) { return platform::IsOwnTemporaryName(name); }

std::unique_ptr<Directory> SystemFileSystem::OpenDirectory(const std::string& dirPath) {
  return std::make_unique<SystemDirectory>(dirPath);
}

std::unique_ptr<Directory> SystemFileSystem::OpenDirectory(const Directory& parent, const std::string& name,
                                                           const std::string& dirPath) {
  return std::make_unique<SystemDirectory>(static_cast<const SystemDirectory&>(parent), name, dirPath);
}

std::unique_ptr<OpenFile> SystemFileSystem::Open(const std::string& path) {
  return std::make_unique<SystemFile>(std::make_unique<SourceFile>(path), path);
}

Place SystemFileSystem::PlaceIn(const std::string& path) {
  return PlaceAt(platform::AbsolutePath(Widen(path)), path);
}

bool SystemFileSystem::Look(const Place& place, Entry& entry) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!InfoOf(PathOf(place), FILE_FLAG_OPEN_REPARSE_POINT, info)) return Failed();
  entry.Kind = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT ? EntryKind::Link
               : info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY   ? EntryKind::Other
                                                                    : EntryKind::File;
  entry.Stamp = StampOf(info);
  return true;
}

std::unique_ptr<OpenFile> SystemFileSystem::OpenAt(const Place& place) {
  Handle file(::CreateFileW(PathOf(place).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info)) {
    Failed();
    return nullptr;
  }
  return std::make_unique<SystemFile>(place, file.Release(), info);
}

std::unique_ptr<Writer> SystemFileSystem::OpenToWrite(const Place& place) {
  Handle file(OpenToWriteWaiting(PathOf(place)));
  if (!file.valid()) {
    Failed();
    return nullptr;
  }
  return WriterAt(place, file);
}

std::unique_ptr<Writer> SystemFileSystem::Create(const Place& beside, const FileStamp&) {
  const std::wstring temporary = TemporaryName(PathOf(beside));
  Handle file(::CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    Failed();
    return nullptr;
  }
  std::unique_ptr<Writer> made = WriterAt(Beside(beside, temporary), file);
  if (!made) ::DeleteFileW(temporary.c_str());
  return made;
}

std::unique_ptr<Writer> SystemFileSystem::CopyOf(OpenFile&, const Place& content, const Place& beside) {
  const std::wstring copy = TemporaryName(PathOf(beside));
  if (!::CopyFileW(PathOf(content).c_str(), copy.c_str(), TRUE)) {
    Failed();
    if (!IsTaken(t_failure)) ::DeleteFileW(copy.c_str());
    return nullptr;
  }
  // Opened to put it on disk when the run asks.
  Handle file(::CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  std::unique_ptr<Writer> made = file.valid() ? WriterAt(Beside(beside, copy), file) : nullptr;
  if (!made) {
    if (!file.valid()) Failed();
    const DWORD code = t_failure;
    ::SetFileAttributesW(copy.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(copy.c_str());
    t_failure = code;
  }
  return made;
}

bool SystemFileSystem::Name(const Place& from, const Place& to) {
  return Move(PathOf(from), PathOf(to)) || Failed();
}

ExchangeResult SystemFileSystem::Exchange(const Place&, const Place&) { return ExchangeResult::Unsupported; }

bool SystemFileSystem::Rename(const Place& from, const Place& to, RenameWay way) {
  const std::wstring source = PathOf(from);
  const std::wstring target = PathOf(to);
  if (way == RenameWay::Move) return Move(source, target) || Failed();
  return WaitingForReaders(
             [&] {
               return ::ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                     nullptr, nullptr);
             },
             target) ||
         Failed();
}

bool SystemFileSystem::Remove(const Place& place) {
  const std::wstring path = PathOf(place);
  if (WaitingForReaders([&] { return ::DeleteFileW(path.c_str()); }, path)) return true;
  Failed();
  // A read-only file of one name, a copy the run made, is removed all the
  // same; a read-only file with other names is one of the script's.
  BY_HANDLE_FILE_INFORMATION info;
  if (t_failure != ERROR_ACCESS_DENIED || !InfoOf(path, FILE_FLAG_OPEN_REPARSE_POINT, info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) || info.nNumberOfLinks != 1)
    return false;
  ::SetFileAttributesW(path.c_str(), info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
  return ::DeleteFileW(path.c_str()) || Failed();
}

void SystemFileSystem::FlushFolder(const Place&) {}

bool SystemFileSystem::FlushVolume(const Place&) { return true; }

std::unique_ptr<WritingTurn> SystemFileSystem::BeginWriting(const std::vector<FileStamp>& files) {
  std::vector<FileKey> keys;
  for (const FileStamp& file : files) keys.emplace_back(file.Volume, file.Index);
  return std::make_unique<Turn>(std::move(keys));
}

}  // namespace platform
