// Paths on Linux and other POSIX systems: names are bytes. Their text,
// resolving them, folders, what a path names, and file stamps.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace platform {

// Path text is worked on here without the disk where possible, and with stat calls where the
// answer depends on what exists. AbsolutePath is the base: ResolvedPath follows links from its
// result, PlaceOf resolves a folder through ResolvedPath, and the error messages show it. Queries
// report failure through their return value, while CheckPath, RaiseFileFailure and RequireExisting
// raise. The only state kept between calls is PlaceOf's last folder, one per thread.
const char kSeparator = '/';

std::string SystemText(int code) {
  std::string text = std::strerror(code);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

// Works on the text alone: "/a/x/../b" becomes "/a/b" even if x is a link. If the path can't be
// made absolute, it comes back as given.
std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  return absolute.lexically_normal().string();
}

// The checks made before a file is opened; the ones that need the file
// system only once opening has failed.
void CheckPath(const std::string& path) {
  // An empty path is refused too, since all_of holds for no characters. Without the cast, bytes of
  // UTF-8 text could be negative where char is signed and would count as blanks.
  if (std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; }))
    Raise("EArgumentException", "Invalid characters in path");
  // PATH_MAX includes the terminating null, so a path of exactly that length is already too long.
  if (path.size() >= PATH_MAX) Raise("EPathTooLongException", "The specified path is too long");
}

[[noreturn]] void RaiseFileFailure(const std::string& path, int code, Access access) {
  if (code == ENAMETOOLONG) Raise("EPathTooLongException", "The specified path is too long");
  if (code == ENOENT || code == ENOTDIR) {
    // Made absolute first, so that a bare name has a parent to look at.
    const std::filesystem::path parent = std::filesystem::path(AbsolutePath(path)).parent_path();
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      Raise("EDirectoryNotFoundException", "The specified path was not found");
    // When creating, ENOENT under an existing parent falls through to the general error below.
    if (code == ENOENT && access == Access::Open)
      Raise("EFileNotFoundException", "The specified file was not found");
  }
  // A full or read-only file system, or one that fails, stops every file alike.
  throw Error("EInOutError",
              std::string(access == Access::Open ? "Cannot open file \"" : "Cannot create file \"") +
                  AbsolutePath(path) + "\". " + SystemText(code),
              code == ENOSPC || code == EDQUOT || code == EROFS || code == EIO);
}

uint32_t RunningUserId() { return g_uid; }

FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.Volume = st.st_dev;
  stamp.Index = st.st_ino;
  stamp.Size = static_cast<uint64_t>(st.st_size);
  // Nanoseconds in one number: 2 s and 5 ns give 2000000005. Widening comes before the
  // multiplication, so a narrower time type can't overflow.
  stamp.Modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  stamp.Changed = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  stamp.Mode = st.st_mode & 07777;
  stamp.Owner = st.st_uid;
  stamp.Group = st.st_gid;
  stamp.Links = static_cast<uint32_t>(st.st_nlink);
  return stamp;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view Extension(std::string_view path) {
  // Stopping at a slash too keeps a folder's dot out: "a.b/c" gives nothing, "a/c.tar.gz" gives
  // ".gz". The result views the caller's text.
  const size_t stop = path.find_last_of("./");
  if (stop == std::string_view::npos || path[stop] != '.') return {};
  return path.substr(stop);
}

std::string ListText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return std::string(bytes);
}

std::string ResolvedPath(const std::string& path) {
  std::error_code error;
  // Links are followed in the part that exists; the remainder may be missing.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(AbsolutePath(path), error);
  return error ? AbsolutePath(path) : resolved.lexically_normal().string();
}

// Only the folder is resolved, so a link as the last name keeps its own place.
std::string PlaceOf(const std::string& path) {
  const size_t end = path.find_last_of('/');
  const std::string folder = end == std::string::npos ? "." : path.substr(0, end + 1);
  // Scripts come a folder at a time: its resolution is kept for the next.
  thread_local std::string lastFolder;
  thread_local std::string lastPlace;
  // The folder is never empty, so a thread's first call always resolves.
  if (folder != lastFolder) {
    lastPlace = ResolvedPath(folder);
    if (lastPlace.empty() || lastPlace.back() != '/') lastPlace += '/';
    lastFolder = folder;
  }
  return lastPlace + path.substr(end == std::string::npos ? 0 : end + 1);
}

bool IsAbsolutePath(std::string_view path) { return path.starts_with('/'); }

EntryKind KindOf(const std::string& path) {
  struct stat st;
  // lstat sees the link itself, where IsFile and IsDirectory look at its target.
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::None;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Other;
}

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

bool GetDirectoryId(const std::string& path, FileId& id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  id.Volume = st.st_dev;
  id.Index = st.st_ino;
  return true;
}

}  // namespace platform
