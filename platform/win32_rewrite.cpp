// Rewriting files on Windows: backups, temporary files, replacing a file
// or writing it in place, and restoring backups. A file open elsewhere is
// waited for.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>

#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace platform {

// ".larkspan-<process>-", set once at the start.
std::wstring g_temporaryPrefix;
std::string g_temporaryPrefixText;

namespace {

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

}  // namespace

bool IsOwnTemporaryName(std::string_view name) {
  return (!g_temporaryPrefixText.empty() && name.starts_with(g_temporaryPrefixText)) || name.ends_with(kJournalSuffix);
}

// Each file is flushed and replaced as it is written: nothing waits.
struct ReplaceBatch::State {};
ReplaceBatch::ReplaceBatch() : state_(std::make_unique<State>()) {}
ReplaceBatch::~ReplaceBatch() = default;
std::vector<ReplaceBatch::Result> ReplaceBatch::Complete() { return {}; }
size_t ReplaceBatch::Pending() const { return 0; }
bool ReplaceBatch::Holds(uint64_t, uint64_t) const { return false; }
bool ReplaceBatch::Full() const { return false; }

// A file with other names is written in place here without a journal.
StoppedRewrite SourceFile::FindStoppedRewrite(std::string_view) const { return {}; }
WriteOutcome SourceFile::SettleStoppedRewrite(const StoppedRewrite&) { return WriteOutcome::Done; }

// No marks are kept here: a backup is told by its place, bytes and
// attributes alone.
BackupMark SourceFile::Mark() const { return {}; }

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

// Whether the file at path is still the one read as info, as it was: the
// same file, size, last write and attributes.
bool IsAsRead(const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& info) {
  Handle file(OpenForIdentity(path));
  BY_HANDLE_FILE_INFORMATION now;
  return file.valid() && ::GetFileInformationByHandle(file.get(), &now) && IsSameFile(now, info) &&
         now.nFileSizeHigh == info.nFileSizeHigh && now.nFileSizeLow == info.nFileSizeLow &&
         ::CompareFileTime(&now.ftLastWriteTime, &info.ftLastWriteTime) == 0 &&
         now.dwFileAttributes == info.dwFileAttributes;
}

}  // namespace

WriteOutcome SourceFile::Rewrite(std::string_view, const ContentWriter& contents, const std::string& backupPath,
                                 const std::string&, ReplaceBatch*) {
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
  // A file another program changed since it was read is left as it is.
  if (!IsAsRead(target, info)) return WriteOutcome::Changed;
  CheckInterrupt();

  if (links > 1) {
    // Every name of the file must see the new content: it is written in
    // place, once a copy of the old one is on disk. Without a backup the
    // copy is a temporary one, removed once the file is whole.
    const std::wstring copy = keepBackup ? backup : TemporaryName(target);
    CopyBackup(target, copy);
    CheckInterrupt();
    if (!IsAsRead(target, info)) {
      RemoveOwnFile(copy);
      return WriteOutcome::Changed;
    }
    WriteInPlace(target, path, contents);
    if (!keepBackup) RemoveOwnFile(copy);
    return WriteOutcome::Done;
  }

  // The old bytes stay where they are, under the backup's name.
  const bool linked = keepBackup && !backedUp;
  if (linked) LinkBackup(target, backup);
  // Taken away again when the file changed meanwhile.
  auto dropBackup = [&] {
    if (linked && IsSameFile(backup, info)) Remove(backup);
  };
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
      dropBackup();
      throw;
    }
  }
  // The last look, just before the new file takes the name.
  if (!IsAsRead(target, info)) {
    ::DeleteFileW(temporary.c_str());
    dropBackup();
    return WriteOutcome::Changed;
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
    dropBackup();
    RaiseFileFailure(path, code, Access::Create);
  }
  return WriteOutcome::Done;
}

WriteOutcome RestoreBackup(const std::string& path, const FileStamp& script, const std::string& backupPath,
                           const FileStamp& backupStamp) {
  // Acts only on what was looked at: the script and its backup as read.
  FileStamp now;
  if (!GetFileStamp(path, now) || now != script || !GetFileStamp(backupPath, now) || now != backupStamp)
    return WriteOutcome::Changed;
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
    return WriteOutcome::Done;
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
    return WriteOutcome::Done;
  }

  if (Move(backup, target)) return WriteOutcome::Done;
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
  return WriteOutcome::Done;
}

}  // namespace platform
