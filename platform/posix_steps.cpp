// The steps the POSIX file system is made of: what is read once at the
// start, the run's own temporary names, writing and copying whole files,
// extended attributes and the marks on backups.

#include <fcntl.h>
#include <limits.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace platform {

mode_t g_umask = 022;
uid_t g_uid = 0;
gid_t g_gid = 0;
std::string g_temporaryPrefix;

bool IsOwnTemporaryName(std::string_view name) {
  return (!g_temporaryPrefix.empty() && name.starts_with(g_temporaryPrefix)) || name.ends_with(kJournalSuffix);
}

bool StatAt(const Place& place, struct stat& st) {
  return ::fstatat(DirOf(place), place.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsSameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool WriteFully(int fd, std::string_view bytes) {
  constexpr size_t kChunk = size_t{4} << 20;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), kChunk));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool WriteFullyAt(int fd, uint64_t offset, std::string_view bytes) {
  constexpr size_t kChunk = size_t{4} << 20;
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), std::min(bytes.size(), kChunk), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
    offset += static_cast<uint64_t>(written);
  }
  return true;
}

bool CopyContents(int from, int to, off_t size) {
  off_t offset = 0;
  while (offset < size) {
    const auto left = static_cast<size_t>(size - offset);
    ssize_t copied = ::copy_file_range(from, &offset, to, nullptr, left, 0);
    if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
      copied = ::sendfile(to, from, &offset, left);
    // A backup being copied is finished before a stop is obeyed.
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) {
      if (copied == 0) errno = EIO;  // the file shrank
      return false;
    }
  }
  return true;
}

void CopyAttributes(int from, int to) {
  // Most files have a few short names or none: one call reads them.
  std::string names(256, '\0');
  ssize_t size = ::flistxattr(from, names.data(), names.size());
  if (size < 0 && errno == ERANGE) {
    size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) return;
    names.assign(static_cast<size_t>(size), '\0');
    size = ::flistxattr(from, names.data(), names.size());
  }
  if (size <= 0) return;
  names.resize(static_cast<size_t>(size));
  std::string value;
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    // A backup's mark stays with the backup.
    if (std::string_view(name) == kMarkName) continue;
    const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
    if (length < 0) continue;
    value.resize(static_cast<size_t>(length));
    if (::fgetxattr(from, name, value.data(), value.size()) != length) continue;
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0) {
      // Not ours to set: the mode bits are there already.
    }
  }
}

// --- Marks -------------------------------------------------------------------

// "1 <the file's index> <the script's place>".
MarkResult PutMark(int fd, uint64_t index, const std::string& of) {
  const std::string value = "1 " + std::to_string(index) + " " + of;
  if (::fsetxattr(fd, kMarkName, value.data(), value.size(), 0) == 0) return MarkResult::Put;
  return errno == ENOTSUP || errno == EOPNOTSUPP ? MarkResult::Unsupported : MarkResult::Refused;
}

BackupMark MarkOf(int fd) {
  BackupMark mark;
  std::string value(PATH_MAX + 64, '\0');
  const ssize_t length = ::fgetxattr(fd, kMarkName, value.data(), value.size());
  if (length < 0) {
    mark.Kept = errno != ENOTSUP && errno != EOPNOTSUPP;
    return mark;
  }
  mark.Kept = true;
  value.resize(static_cast<size_t>(length));
  if (!value.starts_with("1 ")) return mark;
  const size_t space = value.find(' ', 2);
  if (space == std::string::npos) return mark;
  const auto [end, error] = std::from_chars(value.data() + 2, value.data() + space, mark.Index);
  if (error != std::errc() || end != value.data() + space) return mark;
  mark.Present = true;
  mark.Of = value.substr(space + 1);
  return mark;
}

void TakeMarkOff(int fd) {
  if (::fremovexattr(fd, kMarkName) != 0) {
    // None there, or none kept: nothing to take off.
  }
}

BackupMark SourceFile::Mark() const { return MarkOf(state_->fd.get()); }

}  // namespace platform
